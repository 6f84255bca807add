// Shared helpers for tests that start the fake child program.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace kelo::testing {

inline std::filesystem::path fake_child_path() {
  return std::filesystem::path(KELO_TEST_SUPPORT_DIR) / "kelo_fake_child";
}

inline platform::ProcessSpec fake_child(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = fake_child_path();
  spec.args = std::move(args);
  return spec;
}

// The fake child listening on a loopback port, its output discarded.
inline platform::ProcessSpec fake_listener(std::uint16_t port) {
  platform::ProcessSpec spec = fake_child({"--listen", std::to_string(port)});
  spec.stdout_mode = platform::StdioMode::Null;
  spec.stderr_mode = platform::StdioMode::Null;
  return spec;
}

// Reads a pipe to its end.
inline std::string drain(platform::PipeReader& pipe) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = pipe.read(buffer, sizeof buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

// Reads one line (without its line feed) from a pipe.
inline std::string read_line(platform::PipeReader& pipe) {
  std::string line;
  char c = 0;
  for (;;) {
    auto got = pipe.read(&c, 1);
    if (!got || *got == 0 || c == '\n') return line;
    line += c;
  }
}

// Orphans of our children are re-parented to this process, so the tests can reap and observe them.
inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Waits for a process re-parented to us; true when it ended by SIGKILL within the limit.
inline bool reaped_by_sigkill_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kelo::testing
