// The process-wide diagnostics log: log_event formats one line, writes it to standard error at once
// and offers it to a bounded queue that a writer thread drains into kelo_diagnostics.log, rotating
// at 10 MiB. Callers never wait for the disk: when the queue is full the line is dropped and
// counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::diagnostics {

inline constexpr std::size_t LOG_QUEUE_CAPACITY = 2048;
inline constexpr std::uint64_t LOG_ROTATION_BYTES = 10485760;
inline constexpr std::string_view LOG_FILE_NAME = "kelo_diagnostics.log";

using LogContext = std::optional<std::string_view>;

// Seams for tests and benchmarks; every member has a working default.
struct LoggerHooks {
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(std::string_view text)> write_stderr;
  // Appends one line (without its line feed) to the log in the folder, rotating first.
  std::function<void(const std::filesystem::path& folder, const std::string& line)> append_line;
  std::uint64_t rotation_bytes = LOG_ROTATION_BYTES;
  std::size_t queue_capacity = LOG_QUEUE_CAPACITY;
};

class Logger {
 public:
  explicit Logger(LoggerHooks hooks = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void init(const std::filesystem::path& folder);
  void log(std::string_view level, std::string_view category, LogContext context,
           std::string_view message);
  std::optional<std::filesystem::path> directory() const;
  std::uint64_t dropped_lines() const;
  // Waits until every line queued so far is written, at most `limit`; false when time ran out.
  bool flush(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// --- the process-wide logger
// -------------------------------------------------------------------------
void init_logger(const std::filesystem::path& folder);
void log_event(std::string_view level, std::string_view category, LogContext context,
               std::string_view message);
inline void log_event(std::string_view level, std::string_view category, std::string_view message) {
  log_event(level, category, std::nullopt, message);
}
inline void log_info(std::string_view category, std::string_view message) {
  log_event("INFO", category, std::nullopt, message);
}
inline void log_warn(std::string_view category, std::string_view message) {
  log_event("WARN", category, std::nullopt, message);
}
inline void log_error(std::string_view category, std::string_view message) {
  log_event("ERROR", category, std::nullopt, message);
}
// A text quoted into a log message (another program's or a server's error) kept to one line: each
// line break becomes a blank.
inline std::string as_one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}
// For an exit that skips the normal one: gives the writer up to `limit` to write what is queued.
bool flush_logger(std::chrono::milliseconds limit);
// The log folder once init_logger succeeded (read by the diagnostic report); none while its lock
// carries the poisoned mark.
std::optional<std::filesystem::path> log_directory();

// --- pure parts
// ---------------------------------------------------------------------------------------
std::string format_log_timestamp(std::chrono::system_clock::time_point now);
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view level,
                            std::string_view category, LogContext context,
                            std::string_view message);
std::string upper_case_level(std::string_view level);
// "[REDACTED: {n} words, {m} chars]" unless allow_plain_text.
std::string redact_speech_text(std::string_view text, bool allow_plain_text);

// Rotates kelo_diagnostics.log in the folder when it has at least `limit` bytes. A log whose rename
// to
// ".1" fails is kept as it is and the error returned, so no line is lost; the next line tries
// again.
util::Status rotate_log_if_needed(const std::filesystem::path& folder, std::uint64_t limit);
// Rotation, then open-append-close of one line; the writer thread's default sink.
void append_log_line(const std::filesystem::path& folder, const std::string& line,
                     std::uint64_t rotation_bytes,
                     const std::function<void(std::string_view)>& write_stderr);

}  // namespace kelo::diagnostics
