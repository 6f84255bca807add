// The exit's stop of the local engines against a real Parakeet server process (the fake
// sherpa-onnx-like program): what runs is stopped and reaped and nothing brings it back, a start in
// progress gives up, and a Whisper start in progress does not hold up the exit.
#include "app/shutdown.h"

#include <gtest/gtest.h>

#include <future>

#include "engines/parakeet/parakeet_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelo::testing::ParakeetEngineTest;

bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

using StopLocalEngines = ParakeetEngineTest;

TEST_F(StopLocalEngines, RunningParakeetServerIsStoppedAndStaysStopped) {
  install_server({});
  ASSERT_TRUE(kelo::engines::ensure_parakeet_server(*handle, config).ok());
  const pid_t pid = server_pid();
  ASSERT_NE(pid, 0);

  kelo::app::stop_local_engines(*handle);
  EXPECT_TRUE(state->shutting_down.load());
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->parakeet_port.load(), 0);
  EXPECT_FALSE(process_exists(pid)) << "the server is killed and reaped before the call returns";

  // The watchdog (whose first restore comes after a few ticks) does not start it again.
  std::this_thread::sleep_for(config.watchdog_tick * (config.watchdog_backoff_initial_ticks + 5));
  EXPECT_EQ(server_pid(), 0);
  std::size_t starts = 0;
  for (const auto& line : kelo::testing::read_lines(record)) starts += line == "start" ? 1 : 0;
  EXPECT_EQ(starts, 1u) << "only the readiness warm-up ever connected";
}

TEST_F(StopLocalEngines, AStartInProgressGivesUpAndLeavesNoServer) {
  install_server({"--start-delay", "30000"});
  std::promise<kelo::util::Status> started;
  std::thread start(
      [&] { started.set_value(kelo::engines::ensure_parakeet_server(*handle, config)); });
  kelo::testing::wait_for_log("Starting Parakeet WebSocket server (cpu)");

  kelo::app::stop_local_engines(*handle);
  start.join();
  EXPECT_EQ(started.get_future().get().error(),
            "cpu sidecar failed readiness: Parakeet startup aborted because the app is shutting "
            "down");
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->parakeet_port.load(), 0);
}

TEST_F(StopLocalEngines, AWhisperStartInProgressDoesNotHoldUpTheExit) {
  std::optional<kelo::util::GuardedLock<std::monostate>> whisper_start =
      kelo::engines::lock_named_mutex(state->whisper_lifecycle, "Whisper lifecycle");
  auto exit = std::async(std::launch::async, [&] { kelo::app::stop_local_engines(*handle); });
  ASSERT_EQ(exit.wait_for(30s), std::future_status::ready)
      << "the exit waits for the Whisper lifecycle lock";
  // The stop runs as a job that waits behind the start and ends once the start lets go.
  EXPECT_EQ(runtime->shut_down(100ms), std::vector<std::string>{"Whisper stop"});
  whisper_start.reset();
  EXPECT_TRUE(runtime->shut_down(30s).empty());
}

}  // namespace
