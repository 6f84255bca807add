// The resident Whisper server with the fake child standing in for whisper-server: Kelo quitting and
// a settings sync that comes late.
#include <signal.h>

#include "engines/whisper/whisper_supervision.h"
#include "whisper_fixture.h"

namespace {
using namespace kelo;
using kelo::testing::eventually;
using kelo::testing::read_file;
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

// The threads of this process with the given name (as the system cuts it, 15 characters).
std::size_t threads_named(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == cut) ++count;
  }
  return count;
}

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

}  // namespace
