// Test helpers for real child programs (proxies, fake servers, Kelo itself): start from an argument
// vector with extra environment, capture standard error, wait for the exit, find a free loopback
// port (and start again on a fresh one when the child could not bind it), wait for a port to
// accept connections, stop by pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelo::testing {

struct ChildOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::string log_path;                    // standard output and error go here, else /dev/null
  bool capture_stderr = false;             // keep standard error for stderr_text() instead
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log_path = {})
      : ChildProcess(argv, ChildOptions{{}, log_path, false}) {}

  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : options.env) env[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (options.capture_stderr && pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = options.log_path.empty() ? "/dev/null" : options.log_path;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (options.capture_stderr) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.capture_stderr) close(pipe_fds[1]);
    if (rc != 0) {
      if (options.capture_stderr) close(pipe_fds[0]);
      throw std::runtime_error("could not start " + argv[0]);
    }
    if (options.capture_stderr) {
      reader_ = std::thread([this, fd = pipe_fds[0]] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) stderr_text_.append(buffer, n);
        close(fd);
      });
    }
  }
  ~ChildProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code (128 + signal for a death by signal), or nothing when the time ran out.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Asks the child to end (SIGTERM, SIGKILL after 2 s) and reaps it.
  void stop() {
    if (pid_ <= 0 || exit_code_) return;
    kill(pid_, SIGTERM);
    if (wait_for(std::chrono::seconds(2))) return;
    kill(pid_, SIGKILL);
    wait_for(std::chrono::seconds(30));
  }

  // Standard error of a child started with capture_stderr, once it has ended.
  std::string stderr_text() {
    if (reader_.joinable()) reader_.join();
    return stderr_text_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::string stderr_text_;
};

// A port that was free a moment ago on 127.0.0.1.
inline int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A child told to listen on a port picked for it may find the port taken: it was free only when it
// was picked. Runs `start(port)` on fresh ports until its outcome holds (a pointer, an optional,
// true); an empty outcome means the child could not bind the port. The last outcome once
// `attempts` starts were made.
template <typename Start>
auto start_on_free_port(Start&& start, int attempts = 5) {
  auto started = start(static_cast<std::uint16_t>(free_loopback_port()));
  for (int n = 1; !started && n < attempts; ++n) {
    started = start(static_cast<std::uint16_t>(free_loopback_port()));
  }
  return started;
}

inline bool port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

inline bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kelo::testing
