// Points the process logger at a private folder once per test process and reads back what reached
// the log file (the writer thread is asynchronous, so reads poll).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "diagnostics/logger.h"
#include "temp_dir.h"

namespace kelo::testing {

inline const std::filesystem::path& test_log_folder() {
  // Removed at exit; a line the detached writer still appends then only reaches standard error.
  static TempDir folder;
  static const bool initialised = [] {
    kelo::diagnostics::init_logger(folder.path());
    return true;
  }();
  (void)initialised;
  return folder.path();
}

inline std::string read_test_log() {
  return read_file(test_log_folder() / std::string(kelo::diagnostics::LOG_FILE_NAME));
}

// Waits until the log holds `needle`; returns the log as read last.
inline std::string wait_for_log(const std::string& needle,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string log = read_test_log();
  while (log.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = read_test_log();
  }
  return log;
}

// A marker line through the logger: once it is in the file, everything logged before it is too.
inline std::string flush_test_log() {
  static int counter = 0;
  (void)test_log_folder();  // the marker must reach the file, so the logger must exist first
  const std::string marker = "log flush marker " + std::to_string(++counter);
  kelo::diagnostics::log_info("App", marker);
  return wait_for_log(marker);
}

inline std::size_t count_occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace kelo::testing
