// Threads of this test process, as /proc names them.
#pragma once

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

}  // namespace kelo::testing
