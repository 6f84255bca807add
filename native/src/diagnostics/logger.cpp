/*
 * Formats log lines, echoes them to standard error on the calling thread and hands them to a
 * detached writer thread that appends them to a size-rotated file. Until Logger::init has created
 * the folder and started that writer, lines go to standard error only. Caller and writer share
 * just the queue and a pair of progress counters, which flush compares to learn when the disk has
 * caught up. The free functions at the end drive one process-wide Logger, and log_event and
 * flush_logger keep exceptions away from their callers.
 */
#include "diagnostics/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "util/bounded_channel.h"
#include "util/guarded.h"
#include "util/named_thread.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace kelo::diagnostics {
namespace fs = std::filesystem;

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted by a signal before any byte went out, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return;  // no standard error is not an error
    }
    // A write may take only part of the text: if 4 of 10 bytes went out, the next round offers the
    // other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void default_write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t days, int& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0 becomes
  // 719468, which gives era 4, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  days += 719468;
  // Division truncates towards zero, so negative days are shifted first to round down: -1 gives
  // era -1 and doe 146096, never a negative doe.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February; these belong to the next
  // calendar year, hence the 1 added to the year below.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

std::string format_log_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<milliseconds>(now.time_since_epoch());
  // A time before 1970 is shown as the epoch itself; this keeps the remainders below from going
  // negative before they are cast to unsigned.
  if (now.time_since_epoch().count() < 0) since_epoch = milliseconds::zero();
  const std::int64_t total_ms = since_epoch.count();
  const std::int64_t seconds = total_ms / 1000;
  const auto millis = static_cast<unsigned>(total_ms % 1000);
  // For example, 90061 seconds are 1 day and a remainder of 3661, printed as 01:01:01 on
  // 1970-01-02.
  const std::int64_t days = seconds / 86400;
  const auto rem = static_cast<unsigned>(seconds % 86400);
  int year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u.%03uZ", year, month, day,
                rem / 3600, rem % 3600 / 60, rem % 60, millis);
  return buffer;
}

std::string upper_case_level(std::string_view level) {
  bool ascii = true;
  std::string out(level);
  for (char& c : out) {
    // Plain char may be signed, and then a byte of 0x80 or more would compare as negative and pass
    // for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (ascii) return out;
  // Starts again from the untouched level, since `out` may be half converted. The root locale
  // keeps the result independent of the user's language, and the text may grow: "ß" becomes "SS".
  auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(level.data(), static_cast<int32_t>(level.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string upper;
  text.toUTF8String(upper);
  return upper;
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view level,
                            std::string_view category, LogContext context,
                            std::string_view message) {
  std::string line = format_log_timestamp(now);
  line += " [";
  line += upper_case_level(level);
  line += "] [";
  line += category;
  line += ']';
  // No context adds nothing, while a present but empty one adds " []". Context "s1" becomes
  // "[s1]"; one that already starts with '[' is taken over unchanged, so "[a][b]" gets no second
  // pair of brackets.
  if (context) {
    line += ' ';
    if (!context->empty() && context->front() == '[') {
      line += *context;
    } else {
      line += '[';
      line += *context;
      line += ']';
    }
  }
  line += ' ';
  line += message;
  return line;
}

// A word is a run of code points without white space, while the character count includes the white
// space: "hi  you" with two blanks gives 2 words, 7 chars.
std::string redact_speech_text(std::string_view text, bool allow_plain_text) {
  if (allow_plain_text) return std::string(text);
  std::size_t words = 0, chars = 0;
  bool in_word = false;
  util::for_each_code_point(text, [&](char32_t cp) {
    ++chars;
    if (util::is_unicode_white_space(cp)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  });
  return "[REDACTED: " + std::to_string(words) + " words, " + std::to_string(chars) + " chars]";
}

util::Status rotate_log_if_needed(const fs::path& folder, std::uint64_t limit) {
  const fs::path log = folder / LOG_FILE_NAME;
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  // A log that doesn't exist yet also sets the error code, so it counts as nothing to rotate
  // rather than as a failure.
  if (ec || size < limit) return {};
  fs::path first = log, second = log;
  first += ".1";
  second += ".2";
  // Oldest first, so each name is free before the next file moves into it: ".2" goes, ".1" becomes
  // ".2", the log becomes ".1". Errors of these two steps are not reported; only the log's own
  // rename decides the result.
  if (fs::exists(second, ec)) fs::remove(second, ec);
  if (fs::exists(first, ec)) fs::rename(first, second, ec);
  if (::rename(log.c_str(), first.c_str()) != 0) {
    // Emptying the log here would lose it: keep appending and try again on a later line.
    return util::fail(util::last_os_error_text());
  }
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail(util::last_os_error_text());
  ::close(fd);
  return {};
}

void append_log_line(const fs::path& folder, const std::string& line, std::uint64_t rotation_bytes,
                     const std::function<void(std::string_view)>& write_stderr) {
  // A failed rotation is only reported; the line is still appended, so the log can grow past the
  // limit until a later rotation succeeds.
  if (auto rotated = rotate_log_if_needed(folder, rotation_bytes); !rotated) {
    write_stderr("[LOGGER ERROR] Failed log rotation: " + rotated.error() + "\n");
  }
  const fs::path log = folder / LOG_FILE_NAME;
  // Opened anew for every line, so the descriptor can't go on pointing at a file that rotation has
  // renamed.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string with_newline = line;
  with_newline += '\n';
  write_all(fd, with_newline);
  ::close(fd);
}

// -----------------------------------------------------------------------------------------------------

// Lines handed to the writer and lines it has finished, so a flush knows when it is done.
struct WriteProgress {
  std::mutex mutex;
  std::condition_variable advanced;
  // Both counters only grow and are guarded by the mutex. Lines refused by the queue are never
  // counted here, so a flush doesn't wait for them.
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
};

struct Logger::Impl {
  LoggerHooks hooks;
  // Held through its own shared pointer because the detached writer keeps a copy and may outlive
  // the Impl.
  std::shared_ptr<WriteProgress> progress = std::make_shared<WriteProgress>();
  // Empty until init succeeds; emptying it again is what ends the writer.
  util::Guarded<std::optional<util::Sender<std::string>>> sender{"log sender"};
  util::Guarded<std::optional<fs::path>> directory{"log directory"};
  std::atomic<std::uint64_t> dropped{0};
};

Logger::Logger(LoggerHooks hooks) : impl_(std::make_shared<Impl>()) {
  if (!hooks.clock) hooks.clock = [] { return std::chrono::system_clock::now(); };
  if (!hooks.write_stderr) hooks.write_stderr = &default_write_stderr;
  if (!hooks.append_line) {
    // Copies write_stderr, so the default for that hook has to be filled in before this point.
    hooks.append_line = [rotation = hooks.rotation_bytes, write = hooks.write_stderr](
                            const fs::path& folder, const std::string& line) {
      append_log_line(folder, line, rotation, write);
    };
  }
  impl_->hooks = std::move(hooks);
}

// Doesn't wait for the detached writer: a caller that needs the queued lines on disk has to flush
// first.
Logger::~Logger() {
  // Dropping the sending end lets the writer drain and end.
  auto sender = impl_->sender.lock();
  sender->reset();
}

void Logger::init(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    impl_->hooks.write_stderr(
        "[LOGGER ERROR] Failed to create log directory: " + util::os_error_text(ec.value()) + "\n");
    return;
  }
  auto [tx, rx] = util::make_bounded_channel<std::string>(impl_->hooks.queue_capacity);
  // The writer keeps its own copy of the sink, so it never touches the logger after start. A line
  // the sink fails on is lost, never the program (nothing may leave this thread's body).
  std::thread([rx = std::move(rx), folder, append = impl_->hooks.append_line,
               write_stderr = impl_->hooks.write_stderr, progress = impl_->progress]() mutable {
    for (;;) {
      auto received = rx.recv();
      // Receiving fails once the sending end is gone and the queue is drained, which is the
      // writer's normal end.
      if (!received.ok()) return;
      try {
        append(folder, *received.value);
      } catch (const std::exception& e) {
        write_stderr(std::string("[LOGGER ERROR] Failed to write a log line: ") + e.what() + "\n");
      } catch (...) {
        write_stderr("[LOGGER ERROR] Failed to write a log line: unknown error\n");
      }
      {
        // Counted even when the sink threw; otherwise a flush would wait its whole limit for a
        // line that is already lost.
        std::lock_guard lock(progress->mutex);
        ++progress->written;
      }
      progress->advanced.notify_all();
    }
  }).detach();
  {
    auto sender = impl_->sender.lock();
    if (sender.was_poisoned()) {
      // With no sending end left, the writer just started ends by itself.
      tx.reset();
    } else {
      *sender = std::move(tx);
    }
  }
  // Set last, so a folder that couldn't be created is never reported as the log directory.
  auto directory = impl_->directory.lock();
  if (!directory.was_poisoned()) *directory = folder;
}

void Logger::log(std::string_view level, std::string_view category, LogContext context,
                 std::string_view message) {
  std::string line = format_log_line(impl_->hooks.clock(), level, category, context, message);
  // The line feed is there for standard error only and comes off again below, because the sink
  // adds its own.
  line += '\n';
  impl_->hooks.write_stderr(line);
  line.pop_back();

  auto sender = impl_->sender.lock();
  if (!sender->has_value()) return;
  switch ((*sender)->try_send(std::move(line))) {
    case util::SendStatus::Sent: {
      std::lock_guard lock(impl_->progress->mutex);
      ++impl_->progress->queued;
      return;
    }
    case util::SendStatus::Full: {
      // fetch_add returns the count before the addition, hence the + 1. Warning on drops 1, 1000,
      // 2000 and so on keeps a slow disk from flooding standard error.
      const std::uint64_t total = impl_->dropped.fetch_add(1) + 1;
      if (total == 1 || total % 1000 == 0) {
        impl_->hooks.write_stderr("[LOGGER WARN] Dropped " + std::to_string(total) +
                                  " log lines because the disk writer is behind\n");
      }
      return;
    }
    case util::SendStatus::Disconnected:
      impl_->hooks.write_stderr("[LOGGER ERROR] Background log writer is unavailable\n");
      return;
  }
}

std::optional<fs::path> Logger::directory() const { return *impl_->directory.lock(); }

// Counts only lines refused by a full queue, not those lost to a failing sink or a writer that has
// ended.
std::uint64_t Logger::dropped_lines() const { return impl_->dropped.load(); }

bool Logger::flush(std::chrono::milliseconds limit) {
  WriteProgress& progress = *impl_->progress;
  std::unique_lock lock(progress.mutex);
  // Fixed on entry, so lines logged during the wait don't prolong it. With 5 queued and 3 written
  // it waits for 2 more; with nothing outstanding it returns true at once. The wait releases the
  // mutex, which lets the writer count on.
  const std::uint64_t target = progress.queued;
  return progress.advanced.wait_for(lock, limit, [&] { return progress.written >= target; });
}

// --- process-wide
// -------------------------------------------------------------------------------------

namespace {
// Built on first use, so lines logged before init_logger still reach standard error.
Logger& process_logger() {
  // Never destroyed: detached threads may log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void log_thread_failure(const std::string& thread_name, const std::string& reason) {
  log_event("ERROR", "App", std::nullopt, "Thread " + thread_name + " failed: " + reason);
}
}  // namespace

void init_logger(const fs::path& folder) {
  // Installed before init, so thread failures are reported even when the log folder can't be
  // created.
  util::set_thread_failure_reporter(&log_thread_failure);
  process_logger().init(folder);
}

void log_event(std::string_view level, std::string_view category, LogContext context,
               std::string_view message) {
  try {
    process_logger().log(level, category, context, message);
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

bool flush_logger(std::chrono::milliseconds limit) {
  try {
    return process_logger().flush(limit);
  } catch (...) {
    // To the caller, an exception looks the same as running out of time.
    return false;
  }
}

std::optional<fs::path> log_directory() { return process_logger().directory(); }

}  // namespace kelo::diagnostics
