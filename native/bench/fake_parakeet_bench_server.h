// The fake sherpa-onnx-like server program on a free loopback port, ready once it accepts
// connections; the Parakeet benchmarks' stand-in for the real server.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"

namespace kelo::bench {

// Ties a child process to the lifetime of an object: the constructor picks a port, spawns the
// program and blocks until that port answers, so a caller can connect to `port` at once; the
// destructor ends the child.
inline const std::filesystem::path kFakeParakeetServer =
    std::filesystem::path(KELO_TEST_SUPPORT_DIR) / "kelo_fake_parakeet_server";

struct FakeParakeetServer {
  platform::ChildProcess child;
  std::uint16_t port = 0;
  explicit FakeParakeetServer(const std::vector<std::string>& flags = {}) {
    auto listener = platform::LoopbackListener::bind_any_port();
    port = *listener->local_port();
    // Released before the spawn, because the child has to bind this same port itself; the listener
    // served only to have the system choose a number.
    listener->close();
    platform::ProcessSpec spec;
    spec.program = kFakeParakeetServer;
    spec.args = {"--port=" + std::to_string(port)};
    spec.args.insert(spec.args.end(), flags.begin(), flags.end());
    spec.stdout_mode = platform::StdioMode::Null;
    spec.stderr_mode = platform::StdioMode::Null;
    child = std::move(platform::spawn_process(spec).value());
    while (!platform::probe_loopback_port(port, std::chrono::milliseconds(100))) usleep(1000);
  }
  // Kills first, since waiting on a server still running would block.
  ~FakeParakeetServer() {
    (void)child.kill();
    (void)child.wait();
  }
  // Not copyable, as each object's destructor kills its child; declaring these also leaves the
  // type without implicit moves.
  FakeParakeetServer(const FakeParakeetServer&) = delete;
  FakeParakeetServer& operator=(const FakeParakeetServer&) = delete;
};

}  // namespace kelo::bench
