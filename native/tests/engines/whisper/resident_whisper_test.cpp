// The resident server and its supervision against the real whisper-server built by the set-up,
// loading a weightless model; the fake child stands in where a server must misbehave.
#include "engines/whisper/resident_whisper.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engines/support/child_support.h"
#include "engines/whisper/whisper_paths.h"
#include "engines/whisper/whisper_supervision.h"
#include "platform/net.h"
#include "support/eventually.h"
#include "support/threads.h"
#include "whisper_fixture.h"

using kelo::testing::eventually;

using namespace kelo;
using kelo::testing::count_occurrences;
using kelo::testing::flush_test_log;
using kelo::testing::WhisperEngineTest;

namespace {
bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}
}  // namespace

TEST_F(WhisperEngineTest, StartsTheRealServerAndPublishesItWhenReady) {
  install_real_server();
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*handle, *state, "test", config).ok());
  const auto port = state->whisper_port.load();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(platform::probe_loopback_port(port, std::chrono::milliseconds(500)).ok());
  auto status = engines::resident_whisper_server_status(*handle);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, std::make_pair(std::string("cpu"), port));

  const auto args = cmdline(server_pid());
  const std::vector<std::string> expected = {(resource / "binaries" / "whisper-server").string(),
                                             "-m",
                                             (local / "models" / "ggml-test.bin").string(),
                                             "--host",
                                             "127.0.0.1",
                                             "--port",
                                             std::to_string(port),
                                             "-t",
                                             std::to_string(engines::whisper_thread_count()),
                                             "-bo",
                                             "1",
                                             "-bs",
                                             "-1",
                                             "-nt",
                                             "-nf",
                                             "-sow",
                                             "-ng"};
  EXPECT_EQ(args, expected);
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[INFO] [Sidecar] Whisper server started successfully on port " +
                     std::to_string(port) + " for model test\n"),
            std::string::npos);
}

TEST_F(WhisperEngineTest, ReusesARunningServerWithoutANewChild) {
  install_real_server();
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  const pid_t first = server_pid();
  const auto port = state->whisper_port.load();
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  EXPECT_EQ(server_pid(), first);
  EXPECT_EQ(state->whisper_port.load(), port);
  const std::string log = flush_test_log();
  EXPECT_EQ(
      count_occurrences(log, "Whisper server started successfully on port " + std::to_string(port)),
      1u);
}

TEST_F(WhisperEngineTest, RestartsOnAModelChangeOnly) {
  install_real_server();
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  pid_t pid = server_pid();

  struct Step {
    std::string model;
    std::string acceleration;
    bool restarts;
  } steps[] = {
      {"other", "cpu", true},           // another model
      {"ggml-other.bin", "cpu", true},  // same file, other name: restarted all the same
      {"ggml-other.bin", "cuda", false},
      {"test", "cuda", true},
  };
  for (const auto& step : steps) {
    set_settings([&](kelo::settings::Settings& s) { s.local_acceleration = step.acceleration; });
    ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, step.model, config).ok())
        << step.model;
    const pid_t next = server_pid();
    if (step.restarts) {
      EXPECT_NE(next, pid) << step.model << " " << step.acceleration;
      EXPECT_EQ(::kill(pid, 0), -1) << "the old server was shut down";
    } else {
      EXPECT_EQ(next, pid) << step.model << " " << step.acceleration;
    }
    pid = next;
    auto status = engines::resident_whisper_server_status(*handle);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->first, "cpu");
    EXPECT_TRUE(has_arg(cmdline(pid), "-ng"));
  }
}

TEST_F(WhisperEngineTest, StartFailuresLeaveNothingRunning) {
  // A model one byte short: no child at all.
  {
    std::filesystem::resize_file(
        local / "models" / "ggml-other.bin",
        std::filesystem::file_size(local / "models" / "ggml-other.bin") - 1);
    install_real_server();
    auto status = engines::ensure_resident_whisper_server(*state, "other", config);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Model file missing or incomplete at: \"" +
                                  (local / "models" / "ggml-other.bin").string() +
                                  "\". Please download it first.");
    auto unknown = engines::ensure_resident_whisper_server(*state, "Base", config);
    EXPECT_EQ(unknown.error(),
              "Unsupported Whisper model 'Base'. Select a model from Kelo settings.");
  }
  // An early exit must be seen however slow a loaded machine starts the child, so only the
  // silent server gets the short readiness limit.
  struct Case {
    std::vector<std::string> flags;
    std::string error_prefix;
    std::chrono::milliseconds readiness;
  } cases[] = {
      {{"--exit", "1"},
       "Whisper server exited early with status exit code: 1",
       std::chrono::milliseconds(30000)},
      {{"--signal", "9"},
       "Whisper server exited early with status signal: 9 (SIGKILL)",
       std::chrono::milliseconds(30000)},
      {{"--sleep", "60000"},
       "Whisper server timed out waiting for HTTP port ",
       std::chrono::milliseconds(800)},
  };
  for (const auto& c : cases) {
    config.readiness_timeout = c.readiness;
    install_fake("whisper-server", c.flags);
    auto status = engines::ensure_resident_whisper_server(*state, "test", config);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind(c.error_prefix, 0), 0u) << status.error();
    EXPECT_EQ(state->whisper_port.load(), 0);
    EXPECT_EQ(server_pid(), 0);
  }
}

// The lookup accepts a program beside Kelo; it must also start there when the resource folder has
// no "binaries" folder, and run in the folder that holds it.
TEST_F(WhisperEngineTest, AProgramBesideKeloStartsWithoutAResourceBinariesFolder) {
  std::filesystem::remove_all(resource / "binaries");
  kelo::testing::TempDir exe_dir;
  install_fake("whisper-server", {"--listen-port-arg"}, exe_dir.path());
  config.folders.executable_dir = [&]() -> std::optional<std::filesystem::path> {
    return exe_dir.path();
  };
  auto started = engines::ensure_resident_whisper_server(*state, "test", config);
  ASSERT_TRUE(started.ok()) << started.error();
  const pid_t pid = server_pid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
            std::filesystem::canonical(exe_dir.path()));
}

// The engine's own texts when the child cannot be started at all.
TEST_F(WhisperEngineTest, AProgramThatCannotBeStartedIsReportedAsSuch) {
  const auto program = install_fake("whisper-server", {});
  std::filesystem::permissions(
      program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto failed = engines::ensure_resident_whisper_server(*state, "test", config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to spawn Whisper server: Permission denied (os error 13)");
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->whisper_port.load(), 0);
}

TEST_F(WhisperEngineTest, AFailedStartAfterTheReuseTestEmptiesTheSlot) {
  install_real_server();
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  const pid_t old = server_pid();
  install_fake("whisper-server", {"--exit", "2"});
  EXPECT_FALSE(engines::ensure_resident_whisper_server(*state, "other", config).ok());
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->whisper_port.load(), 0);
  EXPECT_EQ(::kill(old, 0), -1);
}

TEST_F(WhisperEngineTest, ProgramLookup) {
  // Deep inside the resource folder, found by the recursive search.
  const auto deep = resource / "a" / "b" / "c";
  std::filesystem::create_directories(deep);
  std::filesystem::create_symlink(resource,
                                  resource / "a" / "loop");  // a link loop is not followed
  install_fake("whisper-server", {}, deep);
  auto found = engines::locate_whisper_server_executable(config);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, deep / "whisper-server");

  // A candidate that is a folder is skipped; a regular file at a candidate wins over the deep one.
  std::filesystem::create_directories(resource / "binaries" / "whisper-server");
  EXPECT_EQ(*engines::locate_whisper_server_executable(config), deep / "whisper-server");
  install_fake("whisper-server", {}, resource);
  EXPECT_EQ(*engines::locate_whisper_server_executable(config), resource / "whisper-server");
  install_fake("whisper-server", {}, resource / "_up_" / "binaries");
  EXPECT_EQ(*engines::locate_whisper_server_executable(config),
            resource / "_up_" / "binaries" / "whisper-server");
}

TEST_F(WhisperEngineTest, ProgramsPlantedInTheWorkingFolderAreNeverRun) {
  kelo::testing::TempDir cwd;
  install_fake("whisper-server", {}, cwd / "binaries");
  install_fake("whisper-sidecar", {}, cwd / "binaries");
  install_fake("whisper-server", {}, cwd / "src-tauri" / "binaries");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto server = engines::locate_whisper_server_executable(config);
  auto sidecar = engines::locate_whisper_sidecar(config);
  std::filesystem::current_path(previous);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error(), "Whisper server executable was not found in resource dir (\"" +
                                resource.string() + "\").");
  ASSERT_FALSE(sidecar.ok());
  EXPECT_EQ(sidecar.error(), "Could not find sidecar executable in resource dir (\"" +
                                 resource.string() + "\") or the folder of the Kelo executable.");

  // Kelo's own folder is the last candidate.
  kelo::testing::TempDir exe_dir;
  install_fake("whisper-server", {}, exe_dir.path());
  config.folders.executable_dir = [&]() -> std::optional<std::filesystem::path> {
    return exe_dir.path();
  };
  EXPECT_EQ(*engines::locate_whisper_server_executable(config), exe_dir / "whisper-server");
}

TEST_F(WhisperEngineTest, StopAndStatus) {
  engines::stop_resident_whisper_server(*handle);  // nothing running: port 0, nothing else
  EXPECT_EQ(state->whisper_port.load(), 0);
  EXPECT_FALSE(engines::resident_whisper_server_status(*handle).has_value());
  kelo::core::AppHandle unregistered(runtime);
  engines::stop_resident_whisper_server(unregistered);
  EXPECT_FALSE(engines::resident_whisper_server_status(unregistered).has_value());

  install_real_server();
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  const pid_t pid = server_pid();
  const auto port = state->whisper_port.load();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !server_running(); }));
  // No watchdog runs here, yet the dead server's port is no longer published: no recording goes to
  // a program that takes it. The record still reports its backend and port.
  EXPECT_TRUE(eventually([&] { return state->whisper_port.load() == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(engines::resident_whisper_server_status(*handle),
            std::make_pair(std::string("cpu"), port));
  engines::stop_resident_whisper_server(*handle);
  EXPECT_EQ(state->whisper_port.load(), 0);
  EXPECT_EQ(server_pid(), 0);
}

TEST_F(WhisperEngineTest, WatchdogRestartsAKilledServer) {
  install_real_server();
  engines::prewarm_resident_whisper_server(state, "test", config);
  ASSERT_TRUE(server_running());
  {
    auto watchdog = engines::lock_whisper_watchdog_slot(*state);
    ASSERT_TRUE(watchdog->has_value());
    EXPECT_TRUE((*watchdog)->thread.has_value());
  }
  // The watchdog's first look may have found the slot still empty and queued a restore behind the
  // pre-warm; a kill before that restore runs would be replaced by it without the crash line. The
  // watchdog sleeps only after a look and the restore it led to (which reuses the running server
  // without a pause), so the kill waits until it sleeps.
  ASSERT_TRUE(eventually([] {
    const auto watchdogs = kelo::testing::thread_ids_named("whisper-watchdog");
    return watchdogs.size() == 1 && kelo::testing::thread_sleeps_for_a_time(watchdogs[0]);
  }));
  const pid_t first = server_pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return server_pid() != first && server_running(); }));
  EXPECT_NE(state->whisper_port.load(), 0);
  const std::string log = flush_test_log();
  EXPECT_EQ(count_occurrences(log,
                              "[WARN] [Sidecar] Resident Whisper server exited unexpectedly "
                              "(signal: 9 (SIGKILL)); restarting\n"),
            1u);

  // A second pre-warm finds the running server and the watchdog in place.
  const pid_t second = server_pid();
  engines::prewarm_resident_whisper_server(state, "test", config);
  EXPECT_EQ(server_pid(), second);
}

TEST_F(WhisperEngineTest, CloudModeStopsTheServerAndTheWatchdogLeavesItStopped) {
  install_real_server();
  engines::sync_whisper_server_with_settings(*handle, settings, config);
  ASSERT_TRUE(eventually([&] { return server_running(); }));
  const pid_t pid = server_pid();

  set_settings([](kelo::settings::Settings& s) { s.transcription_mode = "cloud"; });
  engines::sync_whisper_server_with_settings(*handle, settings, config);
  EXPECT_EQ(state->whisper_port.load(), 0);
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  // Several back-off periods later nothing was started again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->whisper_port.load(), 0);
}

TEST_F(WhisperEngineTest, WatchdogStartsAMissingServerWhenTheSettingsSelectIt) {
  install_real_server();
  set_settings([](kelo::settings::Settings& s) { s.transcription_mode = "cloud"; });
  engines::prewarm_resident_whisper_server(state, "test", config);  // starts the watchdog
  engines::stop_resident_whisper_server(*state);
  set_settings([](kelo::settings::Settings& s) { s.transcription_mode = "local"; });
  ASSERT_TRUE(eventually([&] { return server_running(); }));
}

TEST_F(WhisperEngineTest, AServerThatCannotBeRestoredIsReportedOnceThenBacksOff) {
  install_real_server();
  engines::prewarm_resident_whisper_server(state, "test", config);
  ASSERT_TRUE(server_running());
  std::filesystem::remove(local / "models" / "ggml-test.bin");
  ::kill(server_pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return server_pid() == 0; }));
  EXPECT_EQ(state->whisper_port.load(), 0);
  // Health and the engine chip say why nothing runs.
  EXPECT_TRUE(eventually([&] {
    const auto error = engines::resident_whisper_server_start_error(*handle);
    return error && error->find("Model file missing or incomplete") != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // 16 ticks
  const std::string log = flush_test_log();
  // At most once (none when a restore already queued behind the pre-warm found the dead record);
  // without the back-off it would be about once per tick.
  EXPECT_LE(count_occurrences(log, "Resident Whisper server exited unexpectedly"), 1u);
}

// A model of the wrong size: the watchdog says so at each try, and tries less and less often.
TEST_F(WhisperEngineTest, WatchdogReportsAWrongSizeModelAndBacksOff) {
  install_real_server();
  const std::filesystem::path model = local / "models" / "ggml-test.bin";
  std::filesystem::resize_file(model, std::filesystem::file_size(model) + 7);
  config.watchdog_backoff_initial_ticks = 2;  // 100 ms, then 200 ms, then 400 ms at most
  config.watchdog_backoff_max_ticks = 8;
  const std::size_t before = flush_test_log().size();
  engines::prewarm_resident_whisper_server(state, "test", config);  // starts the watchdog
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::string log = flush_test_log().substr(before);
  const std::string line =
      "[WARN] [Sidecar] Whisper watchdog could not restore the server: Model "
      "file missing or incomplete at: \"" +
      model.string() + "\". Please download it first.\n";
  // The time of day of each report, in milliseconds.
  std::vector<long> at;
  for (auto pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) {
    const auto start = log.rfind('\n', pos);
    const std::string stamp = log.substr(start == std::string::npos ? 0 : start + 1, 23);
    at.push_back(((std::stol(stamp.substr(11, 2)) * 60 + std::stol(stamp.substr(14, 2))) * 60 +
                  std::stol(stamp.substr(17, 2))) *
                     1000 +
                 std::stol(stamp.substr(20, 3)));
  }
  ASSERT_GE(at.size(), 3u) << log;
  EXPECT_LE(at.size(), 10u) << "without the back-off it would be about one report per tick";
  const long floors[] = {100, 200, 400};
  for (std::size_t i = 1; i < at.size(); ++i) {
    // A sleep may overrun on a busy machine, never fall short (1 ms for the stamps' rounding).
    EXPECT_GE(at[i] - at[i - 1], floors[std::min<std::size_t>(i - 1, 2)] - 1) << "gap " << i;
  }
  EXPECT_EQ(server_pid(), 0);
}

// A pre-warm that runs after the settings moved on starts only what they ask for by then.
TEST_F(WhisperEngineTest, APrewarmFollowsTheSettingsOfTheMomentItRuns) {
  install_real_server();
  set_settings([](kelo::settings::Settings& s) { s.transcription_mode = "cloud"; });
  engines::prewarm_resident_whisper_server(state, "test", config);  // queued while still local
  EXPECT_EQ(server_pid(), 0) << "cloud now: no server";
  EXPECT_EQ(state->whisper_port.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several watchdog ticks
  EXPECT_EQ(server_pid(), 0) << "nor does the watchdog start one";

  set_settings([](kelo::settings::Settings& s) {
    s.transcription_mode = "local";
    s.model_name = "other";
  });
  engines::prewarm_resident_whisper_server(state, "test", config);
  ASSERT_NE(server_pid(), 0);
  auto slot = engines::lock_whisper_server_slot(*state);
  EXPECT_EQ((*slot)->model_name, "other") << "the model the settings name now";
}

TEST_F(WhisperEngineTest, PrewarmWithoutAServerProgramVerifiesTheModel) {
  engines::prewarm_resident_whisper_server(state, "test", config);
  EXPECT_EQ(state->whisper_port.load(), 0);
  EXPECT_FALSE(engines::lock_whisper_watchdog_slot(*state)->has_value());
  const std::string log =
      kelo::testing::wait_for_log("Pre-warmed and verified model 'ggml-test.bin' in ");
  EXPECT_NE(log.find("[INFO] [Model] Pre-warmed and verified model 'ggml-test.bin' in "),
            std::string::npos);
  EXPECT_TRUE(engines::runtime_verification_set().contains(local / "models" / "ggml-test.bin"));
  // A name outside the table: nothing at all.
  engines::prewarm_resident_whisper_server(state, "nonexistent", config);
  EXPECT_EQ(flush_test_log().find("nonexistent"), std::string::npos);
}

TEST_F(WhisperEngineTest, PrewarmFailureIsLoggedOnce) {
  install_fake("whisper-server", {"--exit", "7"});
  engines::prewarm_resident_whisper_server(state, "test", config);
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[WARN] [Sidecar] Could not prewarm resident Whisper server for 'test': "
                     "Whisper server exited early with status exit code: 7\n"),
            std::string::npos);
  engines::prewarm_resident_whisper_server(nullptr, "test", config);
  EXPECT_NE(flush_test_log().find("Could not prewarm resident Whisper server for 'test': "
                                  "Application state is not initialized"),
            std::string::npos);
}

TEST_F(WhisperEngineTest, RunsOnTheCpuWhateverTheAccelerationSays) {
  install_real_server();
  // whisper.cpp has no Linux CUDA build: "cuda" (meant for Parakeet) still starts the CPU server,
  // the record and with it the health answer say "cpu", and a change of the setting, even while
  // the server starts, restarts nothing. A CUDA library where a GPU build would run does not move
  // the server out of its own folder.
  std::filesystem::create_directories(local / "binaries" / "cuda" / "bin");
  std::ofstream(local / "binaries" / "cuda" / "bin" / "libggml-cuda.so") << "x";
  std::atomic<int> loads{0};
  config.load_settings = [&]() -> util::Result<kelo::settings::Settings> {
    kelo::settings::Settings s = kelo::settings::default_settings();
    s.local_acceleration = loads++ % 2 == 0 ? "cuda" : "cpu";
    return s;
  };
  ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
  const pid_t first = server_pid();
  EXPECT_TRUE(has_arg(cmdline(first), "-ng"));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(first) + "/cwd"),
            std::filesystem::canonical(resource / "binaries"));
  EXPECT_EQ(engines::resident_whisper_server_status(*handle)->first, "cpu");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(engines::ensure_resident_whisper_server(*state, "test", config).ok());
    EXPECT_EQ(server_pid(), first);
  }
  EXPECT_EQ(engines::resident_whisper_server_status(*handle)->first, "cpu");
}
