// Starts a program for a test with extra environment variables and captured standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Runs a program with this process's environment plus overrides and collects its standard error.
// The constructor spawns it and starts a thread that drains the pipe into a string until end of
// file. Callers poll for the exit with a time limit, then read the text, which joins that thread
// first. Destruction kills a child not yet reaped.
extern char** environ;

namespace kelo::testing {

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env_overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      // Splits at the first '=' only, so "A=b=c" gives key "A" and value "b=c".
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env_overrides) env[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete, as growing the vector could move the
    // strings.
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on standard error lacks
    // the flag and survives.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) throw std::runtime_error("spawn failed: " + program);
    stderr_fd_ = pipe_fds[0];
    // Reading all along keeps a child with much output from blocking on a full pipe.
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(stderr_fd_, buffer, sizeof buffer)) > 0) stderr_text_.append(buffer, n);
    });
  }
  ~Child() {
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_for(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    ::close(stderr_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code (128 + signal for a signal death), or nothing when the time ran out.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    // A reaped pid cannot be waited for again, so the stored status answers later calls.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checks at least once, even with a zero limit.
    do {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // A death by SIGKILL (9) gives 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Standard error once the child has ended.
  std::string stderr_text() {
    // Blocks until every holder of the write end has closed it; after the join the text needs no
    // lock.
    if (reader_.joinable()) reader_.join();
    return stderr_text_;
  }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::thread reader_;
  std::string stderr_text_;
  std::optional<int> exit_status_;
};

}  // namespace kelo::testing
