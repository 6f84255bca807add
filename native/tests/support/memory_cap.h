// Runs a piece of work in a forked child whose address space may grow by only a given amount, so
// a test sees an unbounded allocation fail instead of merely being slow on a machine with memory
// to spare. Call it while the test process runs no other threads of its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace kelo::testing {

// The text `work` returned in the child, "out of memory" when an allocation failed there, or how
// the child ended otherwise.
inline std::string run_with_memory_growth_limit(std::size_t growth_bytes,
                                                const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{size + growth_bytes, size + growth_bytes};
    std::string text;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      text = "setrlimit failed";
    } else {
      try {
        text = work();
      } catch (const std::bad_alloc&) {
        text = "out of memory";
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      }
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status);
  }
  return text;
}

}  // namespace kelo::testing
