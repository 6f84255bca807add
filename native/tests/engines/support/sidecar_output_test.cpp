/*
 * Checks how the output of engine child processes is pumped, filtered and kept, and how those
 * processes, their watchdogs and their locks are shut down. Two pump threads, one per pipe, split
 * the output into lines, drop some, and pass the rest to a small shared ring and to the log, where
 * stdout is INFO and stderr WARN. The order matters throughout: wait for the child, join the
 * pumps, then read the ring or the flushed log. Fake children stand for the real servers, and the
 * process checks rely on Linux behaviour.
 */
#include "engines/support/sidecar_output.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "engines/support/child_support.h"
#include "engines/support/engine_locks.h"
#include "engines/support/engine_state.h"
#include "engines/support/server_records.h"
#include "platform/net.h"
#include "support/child_helpers.h"
#include "support/log_capture.h"
#include "util/utf8_lossy.h"

using namespace kelo;
using engines::SidecarDiagnostics;
using kelo::testing::fake_child;

namespace {

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<std::string> ring_lines(SidecarDiagnostics& ring) {
  // The lock is held until the copy is made, so a pump that is still running can't change the ring
  // meanwhile. The returned lines are a snapshot.
  auto lines = engines::lock_sidecar_diagnostics(ring);
  return {lines->begin(), lines->end()};
}

// Runs the fake child with pumps attached and waits until both pumps ended.
std::shared_ptr<SidecarDiagnostics> pump_child(std::vector<std::string> args,
                                               const engines::SidecarSpeechPolicy& policy = {}) {
  // Output written before the pumps are attached isn't lost, since it waits in the pipes.
  auto child = platform::spawn_process(fake_child(std::move(args)));
  EXPECT_TRUE(child.ok());
  auto readers = engines::spawn_sidecar_log_readers(*child, policy);
  EXPECT_FALSE(child->has_stdout()) << "the pumps own the pipes";
  EXPECT_TRUE(readers.stdout_reader.has_value());
  EXPECT_TRUE(readers.stderr_reader.has_value());
  // The pumps read until end of file, which comes once the write ends are closed. The child's exit
  // closes its own, so the join that follows can finish.
  EXPECT_TRUE(child->wait().ok());
  // Without the join the ring could still lack the last lines when a test reads it. Joining also
  // empties both reader slots.
  engines::join_log_reader_threads(readers);
  EXPECT_FALSE(readers.stdout_reader.has_value());
  return readers.diagnostics;
}

}  // namespace

TEST(SidecarRing, KeepsTheLast24LinesCutTo800CodePoints) {
  SidecarDiagnostics ring;
  EXPECT_EQ(engines::sidecar_output_tail(ring), "");
  for (int i = 1; i <= 25; ++i)
    engines::record_sidecar_output_line(ring, "line " + std::to_string(i));
  auto lines = ring_lines(ring);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 25");
  EXPECT_EQ(engines::sidecar_output_tail(ring).substr(0, 16), "line 2 | line 3 ");

  SidecarDiagnostics cut;
  // Each of these letters takes two bytes, 1602 in all. A cut after 800 bytes would leave 400
  // letters, and at an odd byte it would split one.
  const std::string cyrillic = repeat("ж", 801);
  engines::record_sidecar_output_line(cut, repeat("a", 800));
  engines::record_sidecar_output_line(cut, repeat("b", 801));
  engines::record_sidecar_output_line(cut, cyrillic);
  lines = ring_lines(cut);
  EXPECT_EQ(lines[0], repeat("a", 800));
  EXPECT_EQ(lines[1], repeat("b", 800));
  EXPECT_EQ(lines[2], repeat("ж", 800)) << "cut after 800 letters, not 800 bytes";
  EXPECT_EQ(engines::sidecar_output_tail(cut),
            repeat("a", 800) + " | " + repeat("b", 800) + " | " + repeat("ж", 800));
}

TEST(SidecarRing, RoutineSherpaLines) {
  // Some patterns may stand anywhere in the line, as the leading "x" shows, while "Started!" must
  // end it: one trailing blank makes the line not routine. Matching is case-sensitive, and a line
  // of only white space, the wide U+3000 included, is routine.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\u3000", true},
      {"x parse-options.cc:Read:42 reading", true},
      {"offline-websocket-server.cc:main:120 Started!", true},
      {"offline-websocket-server.cc:main:120 Started! ", false},
      {"offline-websocket-server.cc:main:99 Listening on: 6006", true},
      {"offline-websocket-server.cc:main:99 Number of work threads: 4", true},
      {"offline-websocket-server.cc:main:99 something else", false},
      {"offline-websocket-server-impl.cc:Decode:10 size: 12", true},
      {"offline-websocket-server-impl.cc:Decode:10 done", false},
      {"offline-websocket-server-impl.cc:OnOpen:1 Number of active connections: 1", true},
      {"offline-websocket-server-impl.cc:OnClose:1 Number of active connections: 0", true},
      {"offline-websocket-server-impl.cc:OnClose:1 bye", false},
      {"PARSE-OPTIONS.CC:READ:", false},
      {"whisper_init_from_file: loading model", false},
  };
  for (const auto& [line, routine] : cases) {
    EXPECT_EQ(engines::is_routine_sherpa_log_line(line), routine) << line;
  }
}

TEST(SidecarOutput, DroppedDisconnectLinesOnWindowsAndLinux) {
  // The error number has to end where the pattern ends. 104 at the end of the line or before a
  // blank is dropped, but 1040 is another error and is kept.
  const std::pair<const char*, bool> cases[] = {
      {"handle_read_frame error: asio.system:10058 (A request to send or receive data was "
       "disallowed)",
       true},
      {"[I] handle_read_frame error: asio.system:104 (Connection reset by peer)", true},
      {"handle_read_frame error: asio.system:104", true},
      {"handle_read_frame error: asio.system:1040 (other)", false},
      {"handle_read_frame error: asio.misc:2 (End of file)", false},
  };
  for (const auto& [line, dropped] : cases) {
    EXPECT_EQ(engines::is_dropped_sidecar_line(line), dropped) << line;
  }
}

TEST(SidecarPumps, ChildOutputReachesTheLogAndTheRing) {
  kelo::testing::test_log_folder();
  const std::string long_line = "long " + repeat("я", 900);
  // The doubled backslashes reach the child as text. It turns them into the real bytes and, for
  // the raw options, adds no line feed, which makes the bad byte and the unfinished last line
  // possible.
  auto ring = pump_child({
      "--out",     "pump stdout line",
      "--err",     "pump stderr line",
      "--err",     "",
      "--err-raw", "pump crlf line\\r\\n",
      "--out-raw", "pump bad \\xff byte\\n",
      "--err",     "x handle_read_frame error: asio.system:10058 y",
      "--out",     "handle_read_frame error: asio.system:10058",
      "--err",     "parse-options.cc:Read: routine pump line",
      "--out",     "parse-options.cc:Read: stdout pump line",
      "--out",     long_line,
      "--out-raw", "pump last line without feed",
  });
  const auto lines = ring_lines(*ring);
  // Lines are searched for, not indexed, because two pumps write to one ring and the order between
  // stdout and stderr isn't fixed.
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Eleven lines are printed, and the two with the disconnect error are dropped before they reach
  // the ring, one from each stream.
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_TRUE(has("pump stdout line"));
  EXPECT_TRUE(has("pump stderr line"));
  EXPECT_TRUE(has(""));
  // The carriage return is removed together with the line feed.
  EXPECT_TRUE(has("pump crlf line"));
  // The byte FF can't occur in UTF-8, so it is replaced by U+FFFD and the rest of the line is
  // kept.
  EXPECT_TRUE(has("pump bad \xEF\xBF\xBD byte"));
  EXPECT_TRUE(has("parse-options.cc:Read: routine pump line")) << "routine lines stay in the ring";
  EXPECT_TRUE(has("parse-options.cc:Read: stdout pump line"));
  EXPECT_TRUE(has(std::string(util::utf8_prefix(long_line, 800))));
  EXPECT_TRUE(has("pump last line without feed"));

  const std::string log = kelo::testing::flush_test_log();
  EXPECT_NE(log.find("[INFO] [Sidecar] pump stdout line\n"), std::string::npos);
  EXPECT_NE(log.find("[WARN] [Sidecar] pump stderr line\n"), std::string::npos);
  EXPECT_NE(log.find("[WARN] [Sidecar] pump crlf line\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] [Sidecar] pump bad \xEF\xBF\xBD byte\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] [Sidecar] parse-options.cc:Read: stdout pump line\n"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] [Sidecar] " + long_line + "\n"), std::string::npos)
      << "the log carries the whole line";
  // Routine lines are held back from the log only on stderr; the one of the same form on stdout
  // was logged above. Both stay in the ring, where they can help to explain a crash.
  EXPECT_EQ(log.find("routine pump line"), std::string::npos);
  EXPECT_EQ(log.find("asio.system:10058"), std::string::npos);
  EXPECT_EQ(log.find("[WARN] [Sidecar] \n"), std::string::npos) << "blank stderr lines are routine";
  EXPECT_NE(log.find("[INFO] [Sidecar] pump last line without feed\n"), std::string::npos);
}

TEST(SidecarPumps, OrderWithinAStreamIsKept) {
  auto ring = pump_child({"--out-lines", "30", "ordered"});
  const auto lines = ring_lines(*ring);
  ASSERT_EQ(lines.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(lines[i], "ordered " + std::to_string(i + 7));
}

TEST(SidecarPumps, SpeechLinesAreRedactedUnlessAllowed) {
  kelo::testing::test_log_folder();
  engines::SidecarSpeechPolicy policy;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  policy.carries_speech_text = [](std::string_view line) { return line.rfind("text: ", 0) == 0; };
  auto ring = pump_child({"--out", "text: secret words here", "--out", "plain status"}, policy);
  // The whole line is replaced, prefix included: "text: secret words here" has 4 words and 23
  // characters. This happens before the line reaches either the ring or the log.
  EXPECT_EQ(ring_lines(*ring),
            (std::vector<std::string>{"[REDACTED: 4 words, 23 chars]", "plain status"}));
  const std::string log = kelo::testing::flush_test_log();
  EXPECT_EQ(log.find("secret words"), std::string::npos);

  // The predicate still matches; this flag alone lets the text through unchanged.
  policy.log_speech_text = true;
  ring = pump_child({"--out", "text: allowed words"}, policy);
  EXPECT_EQ(ring_lines(*ring), (std::vector<std::string>{"text: allowed words"}));
}

TEST(OneShotReaders, ReadToEndAndJoin) {
  auto child = platform::spawn_process(fake_child({"--out-lines", "2000", "bulk", "--err", "e"}));
  ASSERT_TRUE(child.ok());
  // Both readers start before the wait. A child that fills a pipe nobody reads would block in its
  // write and never exit.
  auto out =
      engines::spawn_pipe_reader("kelo-sidecar-stdout", "sidecar stdout", *child->take_stdout());
  auto err =
      engines::spawn_pipe_reader("kelo-sidecar-stderr", "sidecar stderr", *child->take_stderr());
  ASSERT_TRUE(out.ok() && err.ok());
  ASSERT_TRUE(child->wait().ok());
  // Joining hands over everything read up to end of file, as one string with its line feeds.
  auto out_bytes = engines::join_pipe_reader(*out, "sidecar stdout");
  auto err_bytes = engines::join_pipe_reader(*err, "sidecar stderr");
  ASSERT_TRUE(out_bytes.ok() && err_bytes.ok());
  EXPECT_EQ(kelo::testing::count_occurrences(*out_bytes, "bulk "), 2000u);
  EXPECT_EQ(*err_bytes, "e\n");

  // A reader whose thread died gives the label's "panicked" text.
  auto dead = util::spawn_named_thread("kelo-sidecar-stdout",
                                       [](std::stop_token) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(dead.ok());
  // The shared slot for the result is left empty, as it is when a thread throws before it stores
  // anything. The join has to report that case instead of reading a missing value.
  engines::PipeReaderThread broken{std::move(*dead),
                                   std::make_shared<std::optional<util::Result<std::string>>>()};
  auto result = engines::join_pipe_reader(broken, "sidecar stdout");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "sidecar stdout reader panicked");

  // A read error is the reader's own text.
  auto closed = engines::read_pipe_to_end("sidecar stderr", platform::PipeReader{});
  ASSERT_FALSE(closed.ok());
  // A default-made pipe reader has no open descriptor, so the first read fails with EBADF.
  EXPECT_EQ(closed.error(), "Failed to read sidecar stderr: Bad file descriptor (os error 9)");
}

TEST(ChildSupport, ReservedPortIsClosedOnReturn) {
  auto port = engines::reserve_local_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_GT(*port, 0);
  // Nothing listens on the port once the call returns, so a server can bind it. The number isn't
  // held either, and another process could take it first.
  EXPECT_FALSE(platform::probe_loopback_port(*port, std::chrono::milliseconds(200)).ok());
  auto other = engines::reserve_local_port();
  ASSERT_TRUE(other.ok());
}

// The quoted form escapes backslashes, quotes and control characters, shows bytes that aren't
// UTF-8 as \xFF, and leaves other readable text as it is. The length 5 is given for the zero-byte
// row because a string made from the bare literal would end at that byte.
TEST(ChildSupport, QuotedPathForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/models/ggml-base.bin", "\"/home/u/models/ggml-base.bin\""},
      {"C:\\Users\\x", "\"C:\\\\Users\\\\x\""},
      {"a \"b\"", "\"a \\\"b\\\"\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"ünï ✓", "\"ünï ✓\""},
      {"bad\xff", "\"bad\\xFF\""},
  };
  for (const auto& [raw, quoted] : cases) EXPECT_EQ(engines::quoted_text(raw), quoted) << raw;
  // A path that doesn't exist can't be shortened and is returned as it came.
  EXPECT_EQ(engines::short_path_or_unchanged("/does/not/exist"), "/does/not/exist");
}

TEST(ServerRecords, ShutdownKillsTheChildJoinsThePumpsAndClosesTheGroup) {
  // As subreaper, this process inherits the grandchild once the child dies. Only then can it wait
  // for the grandchild and see which signal ended it.
  kelo::testing::become_subreaper();
  auto child = platform::spawn_process(
      fake_child({"--out", "server up", "--spawn-grandchild", "--sleep", "60000"}));
  ASSERT_TRUE(child.ok());
  auto job = engines::create_kill_on_close_job();
  ASSERT_TRUE(job.ok());
  // The grandchild isn't known to the server record, so killing the child alone would leave it
  // running; closing the job is what reaches it.
  ASSERT_TRUE(engines::assign_process_to_job(*job, *child).ok());
  // The id has to be read now, because the child is moved into the server record below.
  const pid_t pid = static_cast<pid_t>(child->id());
  auto readers = engines::spawn_sidecar_log_readers(*child);
  // A second reference, so the ring can still be read after the record is gone.
  auto ring = readers.diagnostics;

  engines::ResidentWhisperServer server;
  server.process = engines::ServerChild(std::move(*child), std::move(*job), std::move(readers));
  server.model_name = "base";
  server.backend = "cpu";
  server.port = 1;
  // Wait until the child is up and has printed its grandchild.
  for (int i = 0; i < 500 && ring_lines(*ring).size() < 2; ++i) {
    // At most 500 pauses of 10 ms, about five seconds. If the lines still aren't there, the size
    // check below ends the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto lines = ring_lines(*ring);
  ASSERT_EQ(lines.size(), 2u);
  // The id starts after the first 11 characters of the printed line.
  const pid_t grandchild = std::stoi(lines[1].substr(11));

  engines::shutdown_whisper_server(std::move(server));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still be found as a zombie, so -1 proves the wait as well as the kill.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was waited for";
  EXPECT_TRUE(kelo::testing::reaped_by_sigkill_within(grandchild, std::chrono::seconds(5)));
  // Each reference held by a pump has ended, leaving only the one in this test. A higher count
  // would mean that a pump outlived the shutdown.
  EXPECT_EQ(ring.use_count(), 1) << "the pumps let go of the ring";
}

TEST(ServerRecords, ShutdownOfAnExitedChildAndStateRelease) {
  auto child = platform::spawn_process(fake_child({"--exit", "0"}));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  // The child has already exited and been waited for, but its pipes can still be read to their
  // end. Shutdown has to cope with a process that is already gone and with no job.
  auto exited_readers = engines::spawn_sidecar_log_readers(*child);
  engines::ParakeetServer server;
  server.process = engines::ServerChild(std::move(*child), std::nullopt, std::move(exited_readers));
  engines::shutdown_parakeet_server(std::move(server));

  // A record still in its slot is released with the state.
  auto running = platform::spawn_process(fake_child({"--sleep", "60000"}));
  ASSERT_TRUE(running.ok());
  const pid_t pid = static_cast<pid_t>(running->id());
  {
    // The scope ends the state's life before the check below. No shutdown function is called, so
    // destroying the record has to stop the sleeping child by itself and wait for it.
    engines::EngineState state;
    auto readers = engines::spawn_sidecar_log_readers(*running);
    engines::ResidentWhisperServer record;
    record.process = engines::ServerChild(std::move(*running), std::nullopt, std::move(readers));
    *state.whisper_server.lock() = std::move(record);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Watchdogs, StopSetsTheFlagAndWaits) {
  engines::stop_watchdog(std::nullopt);  // an empty slot returns at once
  engines::EngineWatchdog watchdog;
  // A shared copy of the stop flag, because the watchdog record is moved away before the flag is
  // checked.
  auto flag = watchdog.stop;
  std::atomic<bool> ended{false};
  // The loop looks only at the shared flag and ignores the stop token, so it ends only if stopping
  // a watchdog sets that flag.
  auto thread = util::spawn_named_thread("whisper-watchdog", [flag, &ended](std::stop_token) {
    while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ended = true;
  });
  ASSERT_TRUE(thread.ok());
  watchdog.thread.emplace(std::move(*thread));
  engines::stop_watchdog(std::move(watchdog));
  EXPECT_TRUE(flag->load());
  // The thread sets this as its last act. It is sure to be true here only because stopping waits
  // for the thread; setting the flag alone could return too early.
  EXPECT_TRUE(ended.load());
}

TEST(EngineLocks, PoisonedLocksLogTheirRecoveryLineAtEveryTake) {
  kelo::testing::test_log_folder();
  engines::EngineState state;
  state.whisper_lifecycle.mark_poisoned();
  state.whisper_server.mark_poisoned();
  // Two rounds show that recovery doesn't clear the mark: every take of a poisoned lock logs its
  // line again, hence the counts of 2 below.
  for (int i = 0; i < 2; ++i) {
    auto lifecycle = engines::lock_named_mutex(state.whisper_lifecycle, "Whisper lifecycle");
    auto slot = engines::lock_whisper_server_slot(state);
    EXPECT_FALSE(slot->has_value()) << "the data behind the lock is used as it was left";
  }
  { auto clean = engines::lock_parakeet_server_slot(state); }
  const std::string log = kelo::testing::flush_test_log();
  EXPECT_EQ(kelo::testing::count_occurrences(
                log, "[ERROR] [State] Recovering poisoned Whisper lifecycle mutex\n"),
            2u);
  EXPECT_EQ(kelo::testing::count_occurrences(
                log, "[ERROR] [State] Recovering poisoned Whisper server mutex\n"),
            2u);
  // This lock was taken too but never marked, so it must not log a recovery.
  EXPECT_EQ(log.find("Parakeet server mutex"), std::string::npos);

  // A thread that fails while holding a lock poisons it.
  engines::EngineState other;
  auto failing = util::spawn_named_thread("poisoner", [&other](std::stop_token) {
    // The exception destroys the guard while the stack unwinds, and that is how the lock learns
    // that its holder failed. The join returns the failure as a result, which is ignored here
    // because only the mark matters.
    auto guard = other.parakeet_watchdog.lock();
    throw std::runtime_error("fail while holding");
  });
  ASSERT_TRUE(failing.ok());
  (void)failing->join();
  EXPECT_TRUE(other.parakeet_watchdog.is_poisoned());
}
