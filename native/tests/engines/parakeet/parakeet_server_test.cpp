// The server start and lifecycle with the fake server program under the server's name, tiny model
// files in an injected table, and short limits.
#include <sys/stat.h>

#include "engines/local_engine_settings.h"
#include "engines/parakeet/parakeet_server_start.h"
#include "parakeet_fixture.h"

namespace {
using namespace kelo;
using kelo::testing::ParakeetEngineTest;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The label comes from the path alone: the folder right under "binaries" decides it, and a path
// without a known GPU folder there is labelled cpu.
TEST(ParakeetServerStart, ProviderLabelsAndArguments) {
  // The odd cases carry the rules. "/x/BINARIES/CUDA" shows that case is ignored, the backslash
  // path that both separators count, and "cudax" that the folder name has to match whole: a prefix
  // match would give cuda instead of cpu.
  const std::pair<std::string, std::string> labels[] = {
      {"/home/u/.local/share/com.kelo.app/binaries/cuda/bin/sherpa", "cuda"},
      {"/x/BINARIES/CUDA/bin/sherpa", "cuda"},
      {"C:\\Kelo\\binaries\\cuda\\bin\\sherpa.exe", "cuda"},
      {"/x/binaries/directml/bin/sherpa", "directml"},
      {"/opt/kelo/binaries/sherpa-onnx-offline-websocket-server", "cpu"},
      {"/x/binaries/cudax/sherpa", "cpu"},
  };
  for (const auto& [path, label] : labels) {
    EXPECT_EQ(engines::sherpa_provider_for_executable(path), label) << path;
  }
  // The whole vector is compared, so the order counts as well. The port and the provider are not
  // among these arguments; the next test finds them at the end of the running child's command
  // line.
  EXPECT_EQ(engines::parakeet_server_arguments({"/m/e", "/m/d", "/m/j", "/m/t"}, 12, "/d/log.txt"),
            (std::vector<std::string>{"--encoder=/m/e", "--decoder=/m/d", "--joiner=/m/j",
                                      "--tokens=/m/t", "--feat-dim=128", "--num-work-threads=12",
                                      "--max-utterance-length=1200", "--log-file=/d/log.txt"}));
  // The byte 0xFF can never occur in valid UTF-8. The expected bytes EF BF BD encode U+FFFD, so an
  // undecodable path is passed on with a replacement character.
  EXPECT_EQ(engines::parakeet_server_arguments({"/m/\xFF", "d", "j", "t"}, 1, "l")[0],
            "--encoder=/m/\xEF\xBF\xBD");
}

TEST_F(ParakeetEngineTest, StartsOnceThenReusesAndKeepsTheLiveServersLog) {
  install_server({"--err", "parse-options.cc:Read: routine", "--err", "a non-routine line"});
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  const pid_t pid = server_pid();
  const std::uint16_t port = state->parakeet_port.load();
  ASSERT_NE(pid, 0);
  ASSERT_NE(port, 0);
  // Read from the running process, so this is what the child really received, including the port
  // reserved for this start.
  const auto args = cmdline(pid);
  const std::vector<std::string> expected_tail = {
      "--feat-dim=128",
      "--num-work-threads=" + std::to_string(engines::parakeet_thread_count()),
      "--max-utterance-length=1200",
      "--log-file=" + (local / "parakeet_server_log.txt").string(),
      "--port=" + std::to_string(port),
      "--provider=cpu"};
  // Eleven is the program path at index 0, the four model files at 1 to 4 and the six tail entries
  // from 5 on. It is an assertion because the indexing below would otherwise run past the end.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[1], "--encoder=" + (model_folder / "encoder.onnx").string());
  EXPECT_EQ(args[4], "--tokens=" + (model_folder / "tokens.txt").string());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()), expected_tail);
  EXPECT_EQ(engines::parakeet_server_status(*handle),
            std::make_optional(std::make_pair(std::string("cpu"), port)));

  // The server writes its log; a second ensure reuses the server and leaves the file alone.
  std::ofstream(local / "parakeet_server_log.txt") << "live server log\n";
  // The returned text holds the whole log so far, so its length marks where the second ensure's
  // lines begin in the later read.
  std::string log = kelo::testing::flush_test_log();
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  EXPECT_EQ(server_pid(), pid);
  EXPECT_EQ(state->parakeet_port.load(), port);
  EXPECT_TRUE(fs::exists(local / "parakeet_server_log.txt"));
  std::string after = kelo::testing::flush_test_log();
  EXPECT_EQ(after.find("Starting Parakeet", log.size()), std::string::npos);
  // The text stops before the duration, which differs from run to run.
  EXPECT_NE(log.find("[INFO] [Sidecar] Parakeet cpu inference warm-up completed in "),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] [Sidecar] Parakeet WebSocket server is ready on port " +
                     std::to_string(port) + " (cpu)\n"),
            std::string::npos);
  // The server's own lines come through its stderr pump, in no order with the engine's lines; the
  // routine line came first, so it would stand before the other one.
  const std::string pumped = kelo::testing::wait_for_log("[WARN] [Sidecar] a non-routine line\n");
  EXPECT_NE(pumped.find("[WARN] [Sidecar] a non-routine line\n"), std::string::npos);
  // The newline right after "routine" matters: "a non-routine line" does not contain "routine\n",
  // so only the parse-options line, which has to be filtered out, could match.
  EXPECT_EQ(pumped.find("routine\n"), std::string::npos);
  EXPECT_EQ(kelo::testing::count_occurrences(kelo::testing::read_file(record), "start"), 1u);
}

// The damage adds up from case to case. When the decoder is removed the joiner is still empty, and
// the error names the decoder, so a missing decoder is reported ahead of an empty joiner.
TEST_F(ParakeetEngineTest, ModelFilesAreCheckedBeforeAnyChildStarts) {
  install_server({});
  struct Case {
    // Run inside the loop, not while the table is built, so each file is damaged just before the
    // start that has to notice it.
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {[&] { std::ofstream(model_folder / "joiner.onnx", std::ios::trunc); },
       "Parakeet model file '" + (model_folder / "joiner.onnx").string() +
           "' is empty. Please redownload the model."},
      {[&] { fs::remove(model_folder / "decoder.onnx"); },
       "Parakeet model file '" + (model_folder / "decoder.onnx").string() +
           "' is missing. Please redownload the model."},
  };
  for (const auto& c : cases) {
    c.damage();
    auto result = engines::ensure_parakeet_server(*handle, config);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  // An empty slot alone would not rule out a child that started and ended again; the absent record
  // file does.
  EXPECT_EQ(server_pid(), 0);
  EXPECT_FALSE(fs::exists(record)) << "no child was started";
  // A file that changed since it was pinned.
  std::ofstream(model_folder / "decoder.onnx") << "other bytes";
  // Both files have content again, so the missing and empty checks pass and the hash comparison is
  // what fails.
  std::ofstream(model_folder / "joiner.onnx") << "other bytes";
  auto changed = engines::ensure_parakeet_server(*handle, config);
  EXPECT_NE(changed.error().find("failed SHA-256 integrity"), std::string::npos) << changed.error();
  EXPECT_EQ(
      engines::ensure_parakeet_server(std::shared_ptr<engines::EngineState>(), config).error(),
      "Application state is not initialized");
}

TEST_F(ParakeetEngineTest, ChildThatExitsOrCannotStartGivesTheStartTexts) {
  // The last line reaches the pipe only after the exit was seen: the text still ends with it.
  install_server({"--err", "model load failed", "--late-err", "300", "giving up", "--exit", "7"});
  auto exited = engines::ensure_parakeet_server(*handle, config);
  ASSERT_FALSE(exited.ok());
  // The text joins the provider, the exit code and the child's stderr lines, separated by " | ".
  // "giving up" is written 300 ms late and still has to appear.
  EXPECT_EQ(exited.error(),
            "cpu sidecar failed readiness: sidecar exited before becoming ready (exit code: 7): "
            "model load failed | giving up");
  std::string log = kelo::testing::flush_test_log();
  // A retry line quotes the failure of the attempt before it, so 3/3 stands for the last attempt
  // allowed.
  EXPECT_NE(log.find("[WARN] [Sidecar] Parakeet cpu startup attempt 3/3 after: cpu sidecar failed "
                     "readiness: sidecar exited"),
            std::string::npos);
  EXPECT_EQ(kelo::testing::count_occurrences(log, "Parakeet cpu startup attempt 4/3"), 0u);

  fs::remove(resource / "binaries" / engines::kSherpaServerProgram);
  EXPECT_EQ(engines::ensure_parakeet_server(*handle, config).error(),
            "Failed to find sidecar file 'sherpa-onnx-offline-websocket-server' or alternatives "
            "in candidates.");
  // A program file that is not executable: one attempt only.
  const fs::path program = install_server({});
  // Without the execute bit the file is still found, so the failure comes from the spawn and not
  // from the search for the program.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  auto spawn = engines::ensure_parakeet_server(*handle, config);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The system's own reason after the colon is left open.
  EXPECT_EQ(
      spawn.error().rfind("Failed to spawn Parakeet server '" + program.string() + "' (cpu): ", 0),
      0u)
      << spawn.error();
}

TEST_F(ParakeetEngineTest, TheWatchdogRestartsACrashedServer) {
  install_server({});
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  const pid_t first = server_pid();
  const std::uint16_t first_port = state->parakeet_port.load();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The slot reads 0 between the removal of the dead record and the new server, so a changed pid
  // alone would end the wait too early.
  ASSERT_TRUE(kelo::testing::eventually(
      [&] { return server_pid() != first && server_pid() != 0 && server_running(); }));
  std::string log = kelo::testing::wait_for_log("Parakeet WebSocket server is ready on port " +
                                                std::to_string(state->parakeet_port.load()));
  // Reported once: the restore's start finds the dead record already out of its slot.
  EXPECT_EQ(kelo::testing::count_occurrences(log,
                                             "[WARN] [Sidecar] Parakeet server exited unexpectedly "
                                             "(signal: 9 (SIGKILL)); restarting"),
            1u)
      << log;
  // The new port may happen to equal the old one, so only its presence is checked.
  EXPECT_NE(state->parakeet_port.load(), 0);
  (void)first_port;
}

TEST_F(ParakeetEngineTest, AFailingGpuBuildFallsBackToCpuAndStaysThere) {
  set_settings([](auto& s) { s.local_acceleration = "cuda"; });
  install_server({});
  const fs::path gpu = install_gpu_server({"--refuse"});
  // The start succeeds although the GPU build failed: the result is that of the CPU fall-back.
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  EXPECT_EQ(engines::parakeet_server_status(*handle)->first, "cpu");
  std::string log = kelo::testing::flush_test_log();
  // The first attempt writes no such line, so three attempts leave two: 2/3 and 3/3.
  EXPECT_EQ(kelo::testing::count_occurrences(log, "Parakeet cuda startup attempt"), 2u);
  EXPECT_NE(log.find("[WARN] [Sidecar] GPU Parakeet server (cuda) failed: cuda sidecar failed "
                     "readiness: sidecar did not accept WebSocket connections on port "),
            std::string::npos);
  EXPECT_NE(log.find(". Falling back to CPU.\n"), std::string::npos);

  // The next ensure (every dictation) keeps the CPU server.
  const pid_t cpu_pid = server_pid();
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  EXPECT_EQ(server_pid(), cpu_pid);
  std::string later = kelo::testing::flush_test_log();
  // The log is cumulative, so a count still at two means that this ensure did not try the GPU
  // build again.
  EXPECT_EQ(kelo::testing::count_occurrences(later, "Parakeet cuda startup attempt"), 2u);

  // A reinstalled GPU runtime is tried again; this one must come up, however loaded the machine.
  config.gpu_readiness_deadline = std::chrono::seconds(30);
  install_gpu_server({});
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  EXPECT_EQ(engines::parakeet_server_status(*handle)->first, "cuda");
  EXPECT_EQ(cmdline(server_pid())[0], gpu.string());

  // Without the CUDA provider library the CPU build is chosen, without a word about the GPU build.
  fs::remove(gpu.parent_path() / engines::kOnnxRuntimeCudaLibrary);
  // The settings still ask for cuda and the GPU program is still in place; only the library beside
  // it is gone.
  EXPECT_EQ(*engines::choose_parakeet_server_program(config),
            resource / "binaries" / engines::kSherpaServerProgram);
}

TEST_F(ParakeetEngineTest, SettingsDecideWhetherAServerRuns) {
  install_server({});
  engines::sync_parakeet_server_with_settings(*handle, settings, config);
  ASSERT_TRUE(server_running());
  auto cloud = kelo::settings::clone_settings(settings);
  cloud.transcription_mode = "cloud";
  // The stored settings have to change too: a sync that says cloud while they still say local
  // leaves the server running.
  set_settings([](auto& s) { s.transcription_mode = "cloud"; });
  engines::sync_parakeet_server_with_settings(*handle, cloud, config);
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->parakeet_port.load(), 0);
  EXPECT_EQ(engines::parakeet_server_status(*handle), std::nullopt);
  std::string log = kelo::testing::flush_test_log();
  EXPECT_NE(log.find("[INFO] [Sidecar] Stopping background Parakeet server\n"), std::string::npos);

  // A sync that still carries the older local record does not start what the stored settings no
  // longer ask for; the watchdog's restore does not either.
  engines::sync_parakeet_server_with_settings(*handle, settings, config);
  // Long enough for several watchdog ticks, so a wrong restore would have had time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_pid(), 0);

  // A failure is logged, never returned. The model goes first: the watchdog may restore as soon
  // as the settings say local again.
  fs::remove(model_folder / "tokens.txt");
  set_settings([](auto& s) { s.transcription_mode = "local"; });
  engines::sync_parakeet_server_with_settings(*handle, settings, config);
  // The sync returns nothing, so the log is where its failure can be seen.
  log = kelo::testing::flush_test_log();
  EXPECT_NE(log.find("[ERROR] [Sidecar] Failed to start Parakeet server: Parakeet model file '"),
            std::string::npos);
}

TEST_F(ParakeetEngineTest, QuitDuringASlowStartReturnsWithinASecond) {
  install_server({"--start-delay", "30000"});
  // Filled in by the thread and read only after the join, so it needs no lock.
  std::optional<util::Status> started;
  std::thread start([&] { started.emplace(engines::ensure_parakeet_server(*handle, config)); });
  kelo::testing::wait_for_log("Starting Parakeet WebSocket server (cpu)");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto quit = Clock::now();
  // Set before the stop: if the start saw its child end while the flag was still false, it could
  // take that for a failed attempt and try again.
  state->shutting_down.store(true);
  engines::stop_parakeet_server(*state);
  // Taken before the join, so it measures the stop alone. The fake's delay is 30 seconds, so a
  // stop that waited for readiness would miss the limit by far.
  const auto took = Clock::now() - quit;
  start.join();
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(started->error(),
            "cpu sidecar failed readiness: Parakeet startup aborted because the app is shutting "
            "down");
  EXPECT_EQ(server_pid(), 0);
}

TEST_F(ParakeetEngineTest, NoServerOutlivesAKilledKelo) {
  install_server({});
  expect_no_server_outlives_a_killed_kelo();
}

TEST_F(ParakeetEngineTest, ApplyLocalEngineSettingsStopsParakeetForCloud) {
  install_server({});
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  auto cloud = kelo::settings::clone_settings(settings);
  cloud.transcription_mode = "cloud";
  // Unlike the sync calls above, this one is given no config. The checks follow without a wait, so
  // the slot and the port have to be cleared by the time it returns.
  engines::apply_local_engine_settings(*handle, cloud);
  EXPECT_EQ(server_pid(), 0);
  EXPECT_EQ(state->parakeet_port.load(), 0);
}

}  // namespace
