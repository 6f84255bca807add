// Threads of this test process, as /proc names them.
#pragma once

#include <sys/syscall.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelo::testing {

// How many threads of this process carry exactly `name` (the 15-character kernel name).
inline std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// True while the thread `tid` of this process sleeps in a futex wait (a contended mutex, a
// condition variable); false while it runs or sleeps in any other call.
inline bool thread_waits_on_futex(long tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  call >> number;
  return number == std::to_string(SYS_futex);
}

}  // namespace kelo::testing
