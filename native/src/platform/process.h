// Child processes without OS types: start from an argument vector with piped output, poll or wait
// for the exit, kill, and a kill-on-close group that takes a child (and whatever it started) down
// when the group is closed or Kelo ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelo::platform {

class ChildEndWatch;

// The parent's read end of a child's output pipe. Never inherited by later children.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  bool is_open() const noexcept { return fd_ >= 0; }
  // Up to `size` bytes; 0 at the end of the pipe. Interrupted reads are retried.
  util::Result<std::size_t> read(char* buffer, std::size_t size);
  // Waits until a read would not block (bytes, or the end of the pipe), or `child` has ended,
  // whichever comes first: true for the pipe, false for the child's end. A program the child left
  // behind may hold the pipe open long after the child is gone.
  util::Result<bool> wait_readable_or_end(const ChildEndWatch& child) const;
  // Makes sure children started later cannot inherit this end (it is created that way already).
  util::Status ensure_not_inheritable();
  void close() noexcept;

  // For the backend only.
  static PipeReader adopt(int descriptor) noexcept {
    PipeReader pipe;
    pipe.fd_ = descriptor;
    return pipe;
  }

 private:
  int fd_ = -1;
};

// How a child ended: a normal exit with its code, or death by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool core_dumped = false;

  bool success() const noexcept { return code.has_value() && *code == 0; }
  static ExitStatus exited(int value) { return ExitStatus{value, std::nullopt, false}; }
  static ExitStatus killed_by(int number, bool core = false) {
    return ExitStatus{std::nullopt, number, core};
  }
};

// "exit code: 3", or for a death by signal "signal: 9 (SIGKILL)" (plus " (core dumped)").
std::string describe_exit_status(const ExitStatus& status);

enum class StdioMode { Null, Inherit, Pipe };

struct ProcessSpec {
  std::filesystem::path program;  // started as given (made absolute); no PATH search
  std::vector<std::string> args;  // arguments after the program itself
  std::optional<std::filesystem::path> working_dir;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // The child leads its own process group and gets SIGKILL when Kelo ends, however it ends.
  bool kill_with_kelo = true;
  // The child starts a session of its own (setsid): no terminal, in none of Kelo's process groups,
  // so it outlives Kelo. Only without kill_with_kelo.
  bool new_session = false;
};

class ChildProcess {
 public:
  struct Core;

  ChildProcess() = default;
  explicit ChildProcess(std::shared_ptr<Core> core);
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reaps the child if it has already exited; a running child is left alone.
  ~ChildProcess();

  bool valid() const noexcept { return static_cast<bool>(core_); }
  std::uint32_t id() const;
  bool has_stdout() const;
  bool has_stderr() const;
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Non-blocking exit query: the status once the child has exited, nullopt while it runs.
  util::Result<std::optional<ExitStatus>> try_wait();
  util::Result<ExitStatus> wait();
  // SIGKILL to the child (to its whole group when it leads one). Fails once the child was reaped.
  util::Status kill();
  // Closes every pipe end still held.
  void close_pipes() noexcept;

  const std::shared_ptr<Core>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

// Follows one child to its end from any thread without reaping it: it keeps to that very process
// whatever else waits for, kills or reaps it, also once its ChildProcess has moved or gone.
class ChildEndWatch {
 public:
  ChildEndWatch() = default;
  explicit ChildEndWatch(const ChildProcess& child) : core_(child.core()) {}

  bool valid() const noexcept { return static_cast<bool>(core_); }
  // True once the child has ended (a zombie or reaped), waiting up to `limit` for it; a watch of
  // no child never sees an end.
  bool ended(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const;

  const std::shared_ptr<ChildProcess::Core>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<ChildProcess::Core> core_;
};

// Starts the child. Errors carry the system text, e.g. "No such file or directory (os error 2)".
util::Result<ChildProcess> spawn_process(const ProcessSpec& spec);

// Starts a program that lives on its own: in a session of its own, handed to the system at once
// (never a child to wait for), not killed with Kelo whatever `kill_with_kelo` says. A Pipe stream
// counts as Null. Fails with the system's text when the program cannot be started.
util::Status spawn_detached(const ProcessSpec& spec);

// Waits until the process `pid` (any process, not only a child) has ended or the limit has passed;
// true when it ended (or never existed).
bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit);

// Stand-in for a kill-on-close job object: closing it (or destroying it) kills the process group of
// every child assigned to it that has not been reaped yet.
class KillOnCloseGroup {
 public:
  KillOnCloseGroup() = default;
  KillOnCloseGroup(KillOnCloseGroup&&) noexcept = default;
  KillOnCloseGroup& operator=(KillOnCloseGroup&& other) noexcept;
  KillOnCloseGroup(const KillOnCloseGroup&) = delete;
  KillOnCloseGroup& operator=(const KillOnCloseGroup&) = delete;
  ~KillOnCloseGroup() { close(); }

  // The child must have been started with kill_with_kelo (it must lead its own group).
  util::Status assign(const ChildProcess& child);
  void close() noexcept;

 private:
  std::vector<std::shared_ptr<ChildProcess::Core>> members_;
};

}  // namespace kelo::platform
