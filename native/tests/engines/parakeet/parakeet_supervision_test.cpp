// The Parakeet server's supervision with the fake server program: a server that died and cannot be
// restored, a settings sync that comes late, Kelo quitting, and another program on the reserved
// port.
#include <signal.h>
#include <sys/wait.h>

#include "engines/parakeet/parakeet_server_start.h"
#include "engines/support/server_supervision.h"
#include "parakeet_fixture.h"

namespace {
using namespace kelo;
using kelo::testing::count_occurrences;
using kelo::testing::eventually;
using kelo::testing::FakeParakeetServer;
using kelo::testing::flush_test_log;
using kelo::testing::ParakeetEngineTest;
using kelo::testing::read_file;
using kelo::testing::read_lines;
namespace fs = std::filesystem;

// A line of the launch file: "pid=N" and the server's arguments.
struct Launch {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

Launch parse_launch(const std::string& line) {
  Launch launch;
  launch.pid = static_cast<pid_t>(std::stol(line.substr(line.find("pid=") + 4)));
  const auto port = line.find("--port=");
  if (port != std::string::npos) {
    launch.port = static_cast<std::uint16_t>(std::stoul(line.substr(port + 7)));
  }
  return launch;
}

const std::string kAborted = "Parakeet startup aborted because the app is shutting down";

TEST_F(ParakeetEngineTest, ADeadServerThatCannotBeRestoredReadsAsStoppedAndIsRetriedLessOften) {
  install_server({});
  config.watchdog_backoff_initial_ticks = 2;  // 100 ms, then 200 ms, then 400 ms at most
  config.watchdog_backoff_max_ticks = 8;
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());  // starts the watchdog
  EXPECT_EQ(engines::parakeet_server_start_error(*handle), std::nullopt);
  const pid_t first = server_pid();
  const std::string encoder = read_file(model_folder / "encoder.onnx");
  fs::remove(model_folder / "encoder.onnx");
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // The dead record leaves the slot: health and the report read "stopped", with the reason.
  ASSERT_TRUE(eventually([&] { return server_pid() == 0; }));
  EXPECT_EQ(state->parakeet_port.load(), 0);
  EXPECT_EQ(engines::parakeet_server_status(*handle), std::nullopt);
  const std::string missing = "Parakeet model file '" + (model_folder / "encoder.onnx").string() +
                              "' is missing. Please redownload the model.";
  EXPECT_EQ(engines::parakeet_server_start_error(*handle), missing);

  // Twenty ticks later: no crash report for a record that is gone, and the restore was tried with
  // the back-off, not at every tick.
  const std::size_t before = flush_test_log().size();
  std::this_thread::sleep_for(config.watchdog_tick * 20);
  const std::string log = flush_test_log().substr(before);
  EXPECT_EQ(count_occurrences(log, "exited unexpectedly"), 0u) << log;
  const std::size_t retries = count_occurrences(
      log, "[WARN] [Sidecar] Parakeet watchdog could not restore the server: " + missing + "\n");
  EXPECT_GE(retries, 1u) << log;
  EXPECT_LE(retries, 6u) << "without the back-off about one per tick: " << log;

  // Once the model is back, the watchdog starts a server again and the reason goes.
  std::ofstream(model_folder / "encoder.onnx") << encoder;
  ASSERT_TRUE(eventually([&] { return server_running(); }));
  EXPECT_EQ(engines::parakeet_server_start_error(*handle), std::nullopt);
}

// A server that dies takes its port back at once, also when the watchdog thread could not start
// (its slot held without a thread, as then) and while a program it left behind keeps its output
// open: no recording goes to a program that takes the freed port.
TEST_F(ParakeetEngineTest, ADeadServersPortIsTakenBackWithoutAWatchdog) {
  for (const bool output_left_open : {false, true}) {
    SCOPED_TRACE(output_left_open ? "output left open" : "output closed");
    engines::stop_parakeet_watchdog(*state);
    engines::stop_parakeet_server(*state);
    *engines::lock_parakeet_watchdog_slot(*state) = engines::EngineWatchdog{};
    install_server(output_left_open ? std::vector<std::string>{"--late-err", "30000", "late"}
                                    : std::vector<std::string>{});
    ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
    const std::uint16_t port = state->parakeet_port.load();
    ASSERT_NE(port, 0);
    ASSERT_EQ(::kill(server_pid(), SIGKILL), 0);
    EXPECT_TRUE(
        eventually([&] { return state->parakeet_port.load() == 0; }, std::chrono::seconds(5)));
    // Nothing else moved: the record stays until a start or a stop replaces it (which, as the
    // child is not reaped yet, also ends what it left behind).
    EXPECT_EQ(engines::parakeet_server_status(*handle), std::make_pair(std::string("cpu"), port));
  }
}

// local -> cloud -> local saved in quick succession: the cloud save's sync runs last, after the
// stored settings already say local again.
TEST_F(ParakeetEngineTest, AStaleStopDoesNotUndoANewerSave) {
  install_server({});
  engines::sync_parakeet_server_with_settings(*handle, settings, config);
  const pid_t pid = server_pid();
  ASSERT_TRUE(server_running());
  auto cloud = kelo::settings::clone_settings(settings);
  cloud.transcription_mode = "cloud";
  engines::sync_parakeet_server_with_settings(*handle, cloud, config);
  EXPECT_EQ(server_pid(), pid);
  EXPECT_TRUE(server_running());
  EXPECT_NE(state->parakeet_port.load(), 0);

  // Settings that cannot be read leave the stop in force.
  config.load_settings = []() -> util::Result<kelo::settings::Settings> {
    return util::fail("settings unreadable");
  };
  engines::sync_parakeet_server_with_settings(*handle, cloud, config);
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->parakeet_port.load(), 0);
}

// The watchdog saw the server dead, and its restore waited behind a start that published a new one
// while the settings left local Parakeet: the restore's stop of that live server is the settings
// switch's stop, with its line.
TEST_F(ParakeetEngineTest, ARestoreThatWaitedBehindAStartStopsTheLiveServerWithTheStopLine) {
  install_server({});
  {
    // A first server without a watchdog, so the watchdog's first look finds it running.
    auto lifecycle = engines::lock_named_mutex(state->parakeet_lifecycle, "Parakeet lifecycle");
    ASSERT_TRUE(engines::ensure_parakeet_server_locked(
                    state, config, std::make_shared<std::atomic<bool>>(false))
                    .ok());
  }
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());  // starts the watchdog
  const std::size_t before = flush_test_log().size();
  {
    // Held, the lifecycle lock keeps the watchdog's restore waiting while the start runs.
    auto lifecycle = engines::lock_named_mutex(state->parakeet_lifecycle, "Parakeet lifecycle");
    ASSERT_EQ(::kill(server_pid(), SIGKILL), 0);
    const std::string crash =
        "[WARN] [Sidecar] Parakeet server exited unexpectedly (signal: 9 (SIGKILL)); restarting\n";
    ASSERT_NE(kelo::testing::wait_for_log(crash).find(crash, before), std::string::npos);
    ASSERT_TRUE(engines::ensure_parakeet_server_locked(state, config).ok());
    set_settings([](auto& s) { s.transcription_mode = "cloud"; });
  }
  ASSERT_TRUE(eventually([&] { return server_pid() == 0; }));
  EXPECT_EQ(state->parakeet_port.load(), 0);
  // The stop writes its line once the record is out of the slot.
  const std::string stop_line = "[INFO] [Sidecar] Stopping background Parakeet server\n";
  EXPECT_TRUE(eventually(
      [&] { return kelo::testing::read_test_log().find(stop_line, before) != std::string::npos; }));
  const std::string log = flush_test_log().substr(before);
  EXPECT_EQ(count_occurrences(log, stop_line), 1u) << log;
}

// Programs that cannot be started: a start that tried one would say so instead of giving up.
void make_unstartable(const fs::path& program) {
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
}

// A start that waited behind the exit's stop, the watchdog's restore and a late settings sync try
// no program once Kelo quits: neither the chosen build nor the CPU fall-back of a GPU build.
TEST_F(ParakeetEngineTest, NothingIsForkedOnceKeloQuits) {
  make_unstartable(install_server({}));
  make_unstartable(install_gpu_server({}));
  state->shutting_down.store(true);
  const std::size_t before = flush_test_log().size();
  for (const char* acceleration : {"cpu", "cuda"}) {
    set_settings([&](auto& s) { s.local_acceleration = acceleration; });
    auto started = engines::ensure_parakeet_server(*handle, config);
    EXPECT_EQ(started.error(), kAborted) << acceleration;
    engines::restore_parakeet_server(state, config);
    engines::sync_parakeet_server_with_settings(*handle, settings, config);
  }
  const std::string log = flush_test_log().substr(before);
  EXPECT_EQ(log.find("Failed to spawn"), std::string::npos) << log;
  EXPECT_EQ(log.find("Starting Parakeet WebSocket server"), std::string::npos) << log;
  EXPECT_EQ(server_pid(), 0);
  EXPECT_FALSE(engines::lock_parakeet_watchdog_slot(*state)->has_value())
      << "nor is a watchdog started";
}

TEST_F(ParakeetEngineTest, QuitDuringAGpuStartStartsNoCpuFallBack) {
  set_settings([](auto& s) { s.local_acceleration = "cuda"; });
  make_unstartable(install_server({}));
  install_gpu_server({"--start-delay", "30000"});
  config.gpu_readiness_deadline = std::chrono::seconds(30);
  std::optional<util::Status> started;
  std::thread start([&] { started.emplace(engines::ensure_parakeet_server(*handle, config)); });
  ASSERT_TRUE(eventually([&] { return read_lines(launches).size() == 1; }));
  state->shutting_down.store(true);
  engines::stop_parakeet_server(*state);
  start.join();
  EXPECT_EQ(started->error(),
            "GPU start failed (cuda sidecar failed readiness: " + kAborted +
                "); CPU fallback also failed: cpu sidecar failed readiness: " + kAborted);
  EXPECT_EQ(server_pid(), 0);
}

// Another program takes the port between its reservation and the server's own bind: readiness
// never counts it, so no audio, not even the warm-up's, reaches it.
TEST_F(ParakeetEngineTest, AnotherProgramOnTheReservedPortIsNeverTakenForTheServer) {
  config.start_attempts = 1;
  config.cpu_readiness_deadline = std::chrono::seconds(60);
  install_server({"--refuse"});  // still loading its model: not listening yet
  std::optional<util::Status> started;
  std::thread start([&] { started.emplace(engines::ensure_parakeet_server(*handle, config)); });
  ASSERT_TRUE(eventually([&] { return read_lines(launches).size() == 1; }));
  const Launch child = parse_launch(read_lines(launches)[0]);
  ASSERT_NE(child.port, 0);
  const fs::path impostor_record = dir / "impostor.txt";
  FakeParakeetServer impostor({"--record", impostor_record.string()}, child.port);
  const std::string warning =
      "[WARN] [Sidecar] Another program listens on port " + std::to_string(child.port) +
      ", reserved for the Parakeet server; it is not taken for the server\n";
  const std::string log = kelo::testing::wait_for_log(warning);
  ::kill(child.pid, SIGKILL);  // as its own bind would have failed
  start.join();
  EXPECT_NE(log.find(warning), std::string::npos);
  EXPECT_EQ(started->error(),
            "cpu sidecar failed readiness: sidecar exited before becoming ready (signal: 9 "
            "(SIGKILL))");
  EXPECT_EQ(state->parakeet_port.load(), 0);
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(count_occurrences(read_file(impostor_record), "request"), 0u)
      << read_file(impostor_record);
}

// A server that dies right after a restore started it, before the restore finished: its crash is
// reported and it is restarted, as any other (the restore once dropped the dead record without a
// word, and the next start looked like a first one).
TEST_F(ParakeetEngineTest, AServerThatDiesAsItsRestoreEndsIsReportedAndRestarted) {
  install_server({});
  engines::SupervisedEngine engine;
  engine.name = "Parakeet";
  engine.crash_subject = "Parakeet server";
  engines::bind_engine_fields(
      engine,
      engines::EngineFields<engines::ParakeetServer>{
          &engines::EngineState::parakeet_server, &engines::EngineState::parakeet_port,
          &engines::EngineState::parakeet_lifecycle, &engines::EngineState::parakeet_watchdog,
          &engines::EngineState::parakeet_start_error});
  engine.stop_locked = [](engines::EngineState&) { ADD_FAILURE() << "the settings select it"; };
  engine.load_settings = config.load_settings;
  engine.selects = &engines::selects_local_parakeet;
  std::atomic<pid_t> killed{0};
  engine.start = [&](const std::shared_ptr<engines::EngineState>& owner, const auto&,
                     const std::shared_ptr<std::atomic<bool>>& stop) {
    auto started = engines::ensure_parakeet_server_locked(owner, config, stop);
    if (started && killed.load() == 0) {
      // The first server dies at once; waitid leaves it unreaped, as a crash the restore has not
      // looked at yet.
      const pid_t pid = server_pid();
      siginfo_t info{};
      EXPECT_EQ(::kill(pid, SIGKILL), 0);
      EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
      killed.store(pid);
    }
    return std::optional<util::Status>(started);
  };
  engine.tick = config.watchdog_tick;
  engine.backoff_initial_ticks = 2;

  const std::size_t before = flush_test_log().size();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watchdog([&] { engines::run_server_watchdog(engine, state, stop); });
  const bool restarted = eventually(
      [&] {
        const pid_t dead = killed.load();
        return dead != 0 && server_pid() != dead && server_running();
      },
      std::chrono::seconds(30));
  stop->store(true);
  watchdog.join();
  ASSERT_TRUE(restarted);
  const std::string log = flush_test_log().substr(before);
  const std::string crash =
      "[WARN] [Sidecar] Parakeet server exited unexpectedly (signal: 9 (SIGKILL)); restarting\n";
  const std::string start = "[INFO] [Sidecar] Starting Parakeet WebSocket server (cpu)\n";
  ASSERT_EQ(count_occurrences(log, start), 2u) << log;
  EXPECT_LT(log.find(crash), log.rfind(start)) << "the second start follows the crash report:\n"
                                               << log;
}

}  // namespace
