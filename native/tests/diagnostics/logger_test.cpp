/*
 * Tests the diagnostics log from the text of a single line up to the threaded writer. A logged
 * line goes to stderr at once and, after init has set a folder, through a bounded queue to a
 * writer that appends it to the file and rotates full files. Most logger tests replace the clock,
 * stderr or the file sink through hooks, so that lines can be compared exactly and the writer can
 * be stalled or made to fail. Because the file is written behind the caller's back, they poll up
 * to a deadline or flush before they compare.
 */
#include "diagnostics/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo::diagnostics;
using kelo::testing::read_file;
using kelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {
// Milliseconds count from the Unix epoch; a negative value lies before 1970.
std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}
// 2025-03-14 09:26:53.589 UTC
constexpr std::int64_t kExampleMs = 1741944413589;

// Collects what a logger sends to stderr, one entry per write. The mutex is needed because the
// writer can report errors while the test thread logs or reads.
struct StderrCapture {
  std::mutex mutex;
  std::vector<std::string> writes;
  std::function<void(std::string_view)> hook() {
    // The hook keeps a pointer to this object, so the capture must outlive the logger; the tests
    // therefore declare it first.
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      // The view is stored as a string of its own, since the text behind it need not last beyond
      // the call.
      writes.emplace_back(text);
    };
  }
  // Returns a copy, so that a test can walk through it while more writes arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return writes;
  }
};
}  // namespace

// The level is put in upper case by Unicode rules, so a sharp s becomes SS. A context gets
// brackets unless it brings its own. No context leaves the field out, but an empty one still
// prints "[]". Line feeds in a message are kept.
TEST(LoggerFormat, LineTable) {
  struct Case {
    const char* level;
    const char* category;
    std::optional<std::string_view> context;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"INFO", "App", std::nullopt, "Kelo diagnostics logging initialized",
       "2025-03-14 09:26:53.589Z [INFO] [App] Kelo diagnostics logging initialized"},
      {"warn", "Hotkey", std::nullopt, "x", "2025-03-14 09:26:53.589Z [WARN] [Hotkey] x"},
      {"INFO", "Session", "#session-7", "go",
       "2025-03-14 09:26:53.589Z [INFO] [Session] [#session-7] go"},
      {"INFO", "ASR", "abc", "m", "2025-03-14 09:26:53.589Z [INFO] [ASR] [abc] m"},
      {"INFO", "ASR", "[abc] def", "m", "2025-03-14 09:26:53.589Z [INFO] [ASR] [abc] def m"},
      {"INFO", "ASR", "", "m", "2025-03-14 09:26:53.589Z [INFO] [ASR] [] m"},
      {"error", "any text", std::nullopt, "two\nlines",
       "2025-03-14 09:26:53.589Z [ERROR] [any text] two\nlines"},
      {"stra\xC3\x9F"
       "e",
       "App", std::nullopt, "u", "2025-03-14 09:26:53.589Z [STRASSE] [App] u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelo::diagnostics::format_log_line(at_ms(kExampleMs), c.level, c.category, c.context,
                                                 c.message),
              c.expected);
  }
}

// Times before the epoch are held at the epoch. The third value is the start of 29 February 2000
// plus one day less a millisecond, so it must still print the leap day.
TEST(LoggerFormat, TimestampEdges) {
  EXPECT_EQ(kelo::diagnostics::format_log_timestamp(at_ms(-5000)), "1970-01-01 00:00:00.000Z");
  EXPECT_EQ(kelo::diagnostics::format_log_timestamp(at_ms(0)), "1970-01-01 00:00:00.000Z");
  EXPECT_EQ(kelo::diagnostics::format_log_timestamp(at_ms(951782400000 + 86399999)),
            "2000-02-29 23:59:59.999Z");
  EXPECT_EQ(kelo::diagnostics::format_log_timestamp(at_ms(7258118400000)),
            "2200-01-01 00:00:00.000Z");
}

TEST(LoggerRedaction, Counts) {
  EXPECT_EQ(kelo::diagnostics::redact_speech_text("", false), "[REDACTED: 0 words, 0 chars]");
  // Each space counts as a character: 2 + 5 + 3 + 5 + 1 = 16, though runs of spaces separate only
  // two words.
  EXPECT_EQ(kelo::diagnostics::redact_speech_text("  hello   world ", false),
            "[REDACTED: 2 words, 16 chars]");
  EXPECT_EQ(kelo::diagnostics::redact_speech_text("\xC3\xA9", false),
            "[REDACTED: 1 words, 1 chars]");
  // The ideographic space and the no-break space separate words like a plain one. The literal is
  // split because "b" and "c" are hex digits and would otherwise be read as part of the escape
  // before them.
  EXPECT_EQ(kelo::diagnostics::redact_speech_text("a\xE3\x80\x80"
                                                  "b\xC2\xA0"
                                                  "c",
                                                  false),
            "[REDACTED: 3 words, 5 chars]");
  EXPECT_EQ(kelo::diagnostics::redact_speech_text("keep me", true), "keep me");
}

TEST(LoggerRotation, ThresholdIsInclusive) {
  // 10485760 is 10 * 1024 * 1024 bytes. A log of exactly that size is rotated, one byte less is
  // not.
  for (auto [size, rotated] : {std::pair<std::uint64_t, bool>{10485760, true}, {10485759, false}}) {
    TempDir dir;
    const fs::path log = dir / "kelo_diagnostics.log";
    { std::ofstream(log).flush(); }
    fs::resize_file(log, size);
    // The size is checked before the line is added, so the new line goes into the fresh file after
    // a rotation.
    kelo::diagnostics::append_log_line(dir.path(), "next", kelo::diagnostics::LOG_ROTATION_BYTES,
                                       [](std::string_view) {});
    if (rotated) {
      EXPECT_EQ(read_file(log), "next\n");
      EXPECT_EQ(fs::file_size(dir / "kelo_diagnostics.log.1"), size);
    } else {
      // "next" and its line feed are 5 bytes.
      EXPECT_EQ(fs::file_size(log), size + 5) << "the file may grow past the limit by one line";
      EXPECT_FALSE(fs::exists(dir / "kelo_diagnostics.log.1"));
    }
  }
}

TEST(LoggerRotation, ShiftsAllThreeFiles) {
  TempDir dir;
  kelo::testing::write_file(dir / "kelo_diagnostics.log", "current-log-is-long");
  kelo::testing::write_file(dir / "kelo_diagnostics.log.1", "previous");
  kelo::testing::write_file(dir / "kelo_diagnostics.log.2", "oldest");
  // The log's 19 bytes exceed the limit of 10. The older file has to move to ".2" before the log
  // takes ".1", or its content would be lost; what was in ".2" is dropped.
  kelo::diagnostics::append_log_line(dir.path(), "trigger", 10, [](std::string_view) {});
  EXPECT_EQ(read_file(dir / "kelo_diagnostics.log"), "trigger\n");
  EXPECT_EQ(read_file(dir / "kelo_diagnostics.log.1"), "current-log-is-long");
  EXPECT_EQ(read_file(dir / "kelo_diagnostics.log.2"), "previous");
}

TEST(LoggerRotation, FailedRenameKeepsTheLogAndReports) {
  TempDir dir;
  kelo::testing::write_file(dir / "kelo_diagnostics.log", "precious-lines\n");
  // A non-empty folder where ".1" and ".2" should go makes every rename fail, even as root.
  fs::create_directories(dir / "kelo_diagnostics.log.1" / "x");
  // An empty ".2" folder could be replaced by the ".1" folder, which would free the name for the
  // log and let the rotation succeed.
  fs::create_directories(dir / "kelo_diagnostics.log.2" / "y");
  std::vector<std::string> errors;
  auto capture = [&](std::string_view text) { errors.emplace_back(text); };
  // The log already holds 15 bytes, over the limit of 10, so both calls try to rotate. A failed
  // attempt is reported, and the line is still appended to the old file.
  kelo::diagnostics::append_log_line(dir.path(), "one", 10, capture);
  kelo::diagnostics::append_log_line(dir.path(), "two", 10, capture);
  EXPECT_EQ(read_file(dir / "kelo_diagnostics.log"), "precious-lines\none\ntwo\n");
  ASSERT_EQ(errors.size(), 2u) << "each later line tries again";
  // Finding the text at position 0 is a test for a prefix; what follows depends on the system's
  // error.
  EXPECT_EQ(errors[0].rfind("[LOGGER ERROR] Failed log rotation: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("(os error "), std::string::npos);
  EXPECT_EQ(errors[0].back(), '\n');
}

TEST(Logger, WritesToStderrAndFileInOrder) {
  TempDir dir;
  StderrCapture err;
  kelo::diagnostics::Logger logger(
      LoggerHooks{.clock = [] { return at_ms(kExampleMs); }, .write_stderr = err.hook()});
  logger.log("INFO", "App", std::nullopt, "before init");
  EXPECT_EQ(err.snapshot().size(), 1u);
  // From here on lines are queued for the file as well; the earlier line is not written later.
  logger.init(dir / "logs");
  for (int i = 0; i < 50; ++i) logger.log("INFO", "App", std::nullopt, "line " + std::to_string(i));
  const fs::path log = dir / "logs" / "kelo_diagnostics.log";
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    expected += "2025-03-14 09:26:53.589Z [INFO] [App] line " + std::to_string(i) + "\n";
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The writer may be partway through, so the loop waits for the complete text and not just for
  // the file to appear.
  while (read_file(log) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(read_file(log), expected) << "the line logged before init reaches stderr only";
  auto writes = err.snapshot();
  // One line from before init and 50 after it, each passed to stderr as a single write.
  ASSERT_EQ(writes.size(), 51u);
  EXPECT_EQ(writes[0], "2025-03-14 09:26:53.589Z [INFO] [App] before init\n");
  EXPECT_EQ(logger.directory(), dir / "logs");
}

TEST(Logger, FullQueueDropsAndCountsWithoutWaiting) {
  TempDir dir;
  StderrCapture err;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false, release = false;
  std::atomic<int> written{0};
  kelo::diagnostics::LoggerHooks hooks{.clock = [] { return at_ms(0); },
                                       .write_stderr = err.hook()};
  // Stands in for the disk. It announces that the writer has arrived and then holds it until
  // release is set; waiting gives up the mutex, so the test can take it meanwhile.
  hooks.append_line = [&](const fs::path&, const std::string&) {
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return release; });
    ++written;
  };
  kelo::diagnostics::Logger logger(hooks);
  logger.init(dir.path());
  logger.log("INFO", "App", std::nullopt, "first");  // taken by the writer, which then stalls
  {
    std::unique_lock lock(gate_mutex);
    // Without this wait the first line might still sit in the queue and take one of the places
    // that the next loop fills exactly.
    ASSERT_TRUE(gate.wait_for(lock, 5s, [&] { return entered; }));
  }
  // The stalled writer takes nothing out, so these lines fill the queue to its last place without
  // a loss.
  for (std::size_t i = 0; i < kelo::diagnostics::LOG_QUEUE_CAPACITY; ++i)
    logger.log("INFO", "App", std::nullopt, "q");
  EXPECT_EQ(logger.dropped_lines(), 0u);
  // Each of these finds the queue full and is counted as dropped. If logging waited for room, the
  // test would hang here, as the writer is released only later.
  for (int i = 0; i < 2500; ++i) logger.log("INFO", "App", std::nullopt, "over");
  EXPECT_EQ(logger.dropped_lines(), 2500u);

  std::vector<std::string> warnings;
  for (const auto& w : err.snapshot()) {
    if (w.rfind("[LOGGER", 0) == 0) warnings.push_back(w);
  }
  // A warning comes with the first drop and with every thousandth, so 2500 drops give three: at 1,
  // 1000 and 2000.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "[LOGGER WARN] Dropped 1 log lines because the disk writer is behind\n");
  EXPECT_EQ(warnings[1],
            "[LOGGER WARN] Dropped 1000 log lines because the disk writer is behind\n");
  EXPECT_EQ(warnings[2],
            "[LOGGER WARN] Dropped 2000 log lines because the disk writer is behind\n");

  {
    std::lock_guard lock(gate_mutex);
    // Set under the mutex, so the writer cannot miss the change between checking the flag and
    // going to sleep.
    release = true;
  }
  gate.notify_all();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (written.load() < 1 + static_cast<int>(kelo::diagnostics::LOG_QUEUE_CAPACITY) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The stalled line and the full queue are written; the dropped lines never reach the sink.
  EXPECT_EQ(written.load(), 1 + static_cast<int>(kelo::diagnostics::LOG_QUEUE_CAPACITY));
}

// A sink that throws loses that line, not the program: the writer goes on with the next one.
TEST(Logger, ASinkThatThrowsLosesOnlyThatLine) {
  TempDir dir;
  StderrCapture err;
  std::mutex mutex;
  std::vector<std::string> written;
  kelo::diagnostics::LoggerHooks hooks{.clock = [] { return at_ms(0); },
                                       .write_stderr = err.hook()};
  hooks.append_line = [&](const fs::path&, const std::string& line) {
    if (line.find("poison") != std::string::npos) throw std::runtime_error("disk gone");
    // A thrown int has no message, so it takes the path that reports "unknown error". An exception
    // that left the writer's thread would end the whole process.
    if (line.find("odd") != std::string::npos) throw 7;
    std::lock_guard lock(mutex);
    written.push_back(line);
  };
  kelo::diagnostics::Logger logger(hooks);
  logger.init(dir.path());
  logger.log("INFO", "App", std::nullopt, "poison");
  logger.log("INFO", "App", std::nullopt, "odd");
  logger.log("INFO", "App", std::nullopt, "after");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // Lines are handled in order, so once "after" has arrived both failures have been reported.
      // The deadline turns a lost line into a failed comparison instead of an endless loop.
      if (!written.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mutex);
  // The sink gets the line without a line feed; appending to the file adds it.
  EXPECT_EQ(written, std::vector<std::string>{"1970-01-01 00:00:00.000Z [INFO] [App] after"});
  std::vector<std::string> errors;
  for (const auto& w : err.snapshot()) {
    if (w.rfind("[LOGGER ERROR]", 0) == 0) errors.push_back(w);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "[LOGGER ERROR] Failed to write a log line: disk gone\n",
                        "[LOGGER ERROR] Failed to write a log line: unknown error\n"}));
}

// A flush returns once the queued lines are written, and gives up at its limit when the writer is
// stuck; it never waits for lines logged after it began.
TEST(Logger, FlushWaitsForQueuedLinesWithinItsLimit) {
  TempDir dir;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool release = false;
  std::atomic<int> written{0};
  kelo::diagnostics::LoggerHooks hooks{.clock = [] { return at_ms(0); },
                                       .write_stderr = [](std::string_view) {}};
  hooks.append_line = [&](const fs::path&, const std::string& line) {
    if (line.find("stuck") != std::string::npos) {
      std::unique_lock lock(gate_mutex);
      gate.wait(lock, [&] { return release; });
    } else {
      // The delay makes 20 lines take at least 40 ms, so a flush that returned too early would be
      // seen in the count.
      std::this_thread::sleep_for(2ms);
    }
    ++written;
  };
  kelo::diagnostics::Logger logger(hooks);
  EXPECT_TRUE(logger.flush(0ms)) << "nothing queued before init";
  logger.init(dir.path());
  for (int i = 0; i < 20; ++i) logger.log("INFO", "App", std::nullopt, "line");
  EXPECT_TRUE(logger.flush(10s));
  EXPECT_EQ(written.load(), 20);

  logger.log("INFO", "App", std::nullopt, "stuck");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(logger.flush(100ms));
  // A flush that fails must have used its whole limit first.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  EXPECT_TRUE(logger.flush(10s));
  // The stuck line was delayed, not lost: 20 + 1 = 21.
  EXPECT_EQ(written.load(), 21);
}

TEST(Logger, UncreatableFolderLeavesStderrOnly) {
  TempDir dir;
  kelo::testing::write_file(dir / "file", "x");
  StderrCapture err;
  kelo::diagnostics::Logger logger(LoggerHooks{.write_stderr = err.hook()});
  // The parent is a regular file, so no folder can be made below it, whatever the user's rights.
  logger.init(dir / "file" / "logs");
  auto writes = err.snapshot();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].rfind("[LOGGER ERROR] Failed to create log directory: ", 0), 0u);
  logger.log("INFO", "App", std::nullopt, "still works");
  // The second entry is the line itself; with no folder set, nothing more is tried or reported.
  EXPECT_EQ(err.snapshot().size(), 2u);
  EXPECT_FALSE(logger.directory().has_value());
}

// Uses the logger shared by the whole process, so it holds only while nothing earlier in the same
// process has called init on it.
TEST(Logger, ProcessLoggerBeforeInitWritesStderrOnly) {
  // Redirect fd 2 into a pipe for the length of one call.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Nobody reads the pipe yet; a line this short fits its buffer, so the write does not block.
  kelo::diagnostics::log_event("INFO", "App", std::nullopt, "early line");
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With the last write end closed, the read below returns 0 instead of waiting forever if nothing
  // was written.
  close(fds[1]);
  char buffer[256] = {};
  ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string text(buffer, static_cast<std::size_t>(n));
  // The search starts after the timestamp, which comes from the real clock here.
  EXPECT_NE(text.find(" [INFO] [App] early line\n"), std::string::npos) << text;
  EXPECT_FALSE(kelo::diagnostics::log_directory().has_value());
}
