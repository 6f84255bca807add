// The resident Whisper server with the fake child standing in for whisper-server: Kelo quitting,
// a settings sync that comes late, and another program on the reserved port.
#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>

#include "engines/whisper/whisper_supervision.h"
#include "platform/process.h"
#include "support/child_helpers.h"
#include "support/threads.h"
#include "whisper_fixture.h"

namespace {
using namespace kelo;
using kelo::testing::eventually;
using kelo::testing::read_file;
using kelo::testing::threads_named;
using kelo::testing::WhisperEngineTest;
namespace fs = std::filesystem;

class WhisperLifecycleTest : public WhisperEngineTest {
 protected:
  // The fake child serving "/inference" on the port it is given, each start counted.
  void install_counted_server() {
    install_fake("whisper-server",
                 {"--write-file", starts.string(), "started", "--listen-port-arg"});
  }
  std::size_t started() {
    return fs::exists(starts) ? kelo::testing::count_occurrences(read_file(starts), "started") : 0;
  }

  fs::path starts = dir / "starts.txt";
};

// After the exit's stop, neither the watchdog's next look nor a queued pre-warm starts a server.
TEST_F(WhisperLifecycleTest, NothingStartsOnceKeloQuits) {
  install_counted_server();
  engines::prewarm_resident_whisper_server(state, "test", config);
  ASSERT_TRUE(server_running());
  ASSERT_EQ(threads_named("whisper-watchdog"), 1u);

  state->shutting_down.store(true);
  engines::stop_resident_whisper_server(*state);
  engines::restore_whisper_server(state, config);
  engines::prewarm_resident_whisper_server(state, "test", config);
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->whisper_port.load(), 0);
  EXPECT_EQ(started(), 1u);
  EXPECT_NE(kelo::testing::flush_test_log().find(
                "[WARN] [Sidecar] Could not prewarm resident Whisper server for 'test': Whisper "
                "startup aborted because the app is shutting down\n"),
            std::string::npos);
  // The watchdog ends by itself.
  EXPECT_TRUE(eventually([] { return threads_named("whisper-watchdog") == 0; }));
  EXPECT_EQ(started(), 1u);
}

// Kelo's exit begins while the model file is being checked (seconds for a large model): the start
// gives up before it forks anything. The program cannot be run, so a spawn attempt would answer
// "Failed to spawn Whisper server: ..." instead.
TEST_F(WhisperLifecycleTest, AnExitDuringTheModelCheckForksNothing) {
  const auto program = install_fake("whisper-server", {});
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  config.after_model_check = [this] { state->shutting_down.store(true); };
  const auto failed = engines::ensure_resident_whisper_server(*state, "test", config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Whisper startup aborted because the app is shutting down");
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->whisper_port.load(), 0);
}

// Kelo quits while the server still loads its model (it never listens): the start gives up at the
// next readiness look, long before its time limit, and the child is gone.
TEST_F(WhisperLifecycleTest, AnExitWhileTheServerLoadsGivesUpAndEndsTheChild) {
  install_fake("whisper-server", {"--print-pid", "--sleep", "600000"});
  config.readiness_timeout = std::chrono::milliseconds(120000);
  const std::size_t before = kelo::testing::flush_test_log().size();
  std::optional<util::Status> started_server;
  std::atomic<bool> returned{false};
  std::thread start([&] {
    started_server.emplace(engines::ensure_resident_whisper_server(*state, "test", config));
    returned.store(true);
  });
  std::string log;
  const std::string pid_line = "[INFO] [Sidecar] pid ";
  ASSERT_TRUE(eventually([&] {
    log = kelo::testing::read_test_log().substr(before);
    return log.find('\n', log.find(pid_line)) != std::string::npos;
  })) << log;
  const pid_t child =
      static_cast<pid_t>(std::stol(log.substr(log.find(pid_line) + pid_line.size())));
  ASSERT_EQ(::kill(child, 0), 0);

  state->shutting_down.store(true);
  // Generous for a loaded machine, far below the readiness limit.
  const bool gave_up = eventually([&] { return returned.load(); }, std::chrono::seconds(20));
  if (!gave_up) ::kill(child, SIGKILL);
  start.join();
  EXPECT_TRUE(gave_up);
  ASSERT_TRUE(started_server.has_value());
  EXPECT_EQ(started_server->error(), "Whisper startup aborted because the app is shutting down");
  EXPECT_EQ(::kill(child, 0), -1) << "the child was ended and reaped";
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->whisper_port.load(), 0);
}

// local -> cloud -> local saved in quick succession: the cloud save's sync runs last, after the
// stored settings already say local again.
TEST_F(WhisperLifecycleTest, AStaleStopDoesNotUndoANewerSave) {
  install_counted_server();
  engines::prewarm_resident_whisper_server(state, "test", config);
  const pid_t pid = server_pid();
  ASSERT_TRUE(server_running());
  auto cloud = kelo::settings::clone_settings(settings);
  cloud.transcription_mode = "cloud";
  engines::sync_whisper_server_with_settings(*handle, cloud, config);
  EXPECT_EQ(server_pid(), pid);
  EXPECT_NE(state->whisper_port.load(), 0);

  // Settings that cannot be read leave the stop in force.
  {
    std::lock_guard lock(settings_mutex);
    settings_fail = true;
  }
  engines::sync_whisper_server_with_settings(*handle, cloud, config);
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->whisper_port.load(), 0);
}

// Another program takes the port between its reservation and the server's own bind: it is never
// taken for the server, so no recording is ever posted to it.
TEST_F(WhisperLifecycleTest, AnotherProgramOnTheReservedPortIsNeverTakenForTheServer) {
  // Still loading its model: not listening yet.
  install_fake("whisper-server", {"--print-pid", "--print-args", "--sleep", "600000"});
  const std::size_t before = kelo::testing::flush_test_log().size();
  std::optional<util::Status> started_server;
  std::thread start([&] {
    started_server.emplace(engines::ensure_resident_whisper_server(*state, "test", config));
  });
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = kelo::testing::read_test_log().substr(before);
    return log.find("arg: -t\n") != std::string::npos;
  }));
  const auto pid_at = log.find("[INFO] [Sidecar] pid ");
  const auto port_at = log.find("arg: --port\n");
  ASSERT_NE(pid_at, std::string::npos) << log;
  ASSERT_NE(port_at, std::string::npos) << log;
  const pid_t child = static_cast<pid_t>(std::stol(log.substr(pid_at + 21)));
  const std::string port_line = "] arg: ";
  const std::uint16_t port = static_cast<std::uint16_t>(
      std::stoul(log.substr(log.find(port_line, port_at + 12) + port_line.size())));

  auto impostor = platform::spawn_process(kelo::testing::fake_listener(port));
  ASSERT_TRUE(impostor.ok()) << impostor.error();
  const std::string warning = "[WARN] [Sidecar] Another program listens on port " +
                              std::to_string(port) +
                              ", reserved for the Whisper server; it is not taken for the server\n";
  log = kelo::testing::wait_for_log(warning);
  ::kill(child, SIGKILL);  // as its own bind would have failed
  start.join();
  (void)impostor->kill();
  (void)impostor->wait();
  EXPECT_NE(log.find(warning), std::string::npos);
  ASSERT_TRUE(started_server.has_value());
  EXPECT_EQ(started_server->error(), "Whisper server exited early with status signal: 9 (SIGKILL)");
  EXPECT_EQ(state->whisper_port.load(), 0);
  EXPECT_EQ(server_pid(), 0);
}

}  // namespace
