// Threads and child processes of this test process, as /proc names them.
#pragma once

#include <sys/syscall.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kelo::testing {

// The ids of this process's threads named `name`, as the system cuts it (15 characters).
inline std::vector<long> thread_ids_named(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  std::vector<long> ids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == cut) ids.push_back(std::stol(task.path().filename().string()));
  }
  return ids;
}

// The ids of this process's children (of any of its threads) whose name starts with `name_start`.
inline std::vector<long> child_ids_named_from(const std::string& name_start) {
  std::vector<long> ids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long child; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind(name_start, 0) == 0) ids.push_back(child);
    }
  }
  return ids;
}

// How many threads of this process are named `name`.
inline std::size_t threads_named(const std::string& name) { return thread_ids_named(name).size(); }

// The number of the system call the thread `tid` sleeps in; "running" while it runs.
inline std::string thread_system_call(long tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  call >> number;
  return number;
}

// True while the thread `tid` of this process sleeps in a futex wait (a contended mutex, a
// condition variable); false while it runs or sleeps in any other call.
inline bool thread_waits_on_futex(long tid) {
  return thread_system_call(tid) == std::to_string(SYS_futex);
}

// True while the thread `tid` of this process sleeps for a time (std::this_thread::sleep_for).
inline bool thread_sleeps_for_a_time(long tid) {
  const std::string number = thread_system_call(tid);
  return number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep);
}

}  // namespace kelo::testing
