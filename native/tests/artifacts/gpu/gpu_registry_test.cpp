// The record of running GPU downloads and deletions, its two guards, the background clean-up with
// its waits, and the cancel and delete operations on a managed state with recorded engine stops.
#include "artifacts/gpu/gpu_download_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "artifacts/artifact_state.h"
#include "artifacts/gpu/gpu_runtime_actions.h"
#include "artifacts/gpu/gpu_runtime_job.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_locks.h"
#include "engines/whisper/resident_whisper.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo::artifacts;
using kelo::testing::TempDir;
using kelo::testing::write_file;
namespace fs = std::filesystem;

namespace {

using Waits = std::vector<std::chrono::milliseconds>;

// The sleep and the deletion are both injected, so the waits are recorded instead of slept
// through. A failed deletion is followed by a wait that doubles from 50 ms: three failures give
// waits of 50, 100 and 200 ms before the fourth deletion succeeds. The row that keeps failing ends
// after five deletions and five waits, 1550 ms in sum.
TEST(GpuCleanup, RetriesWithGrowingWaits) {
  (void)kelo::testing::test_log_folder();
  struct Case {
    std::string name;
    int fail_times;  // deletions that fail before one succeeds (99: never)
    bool vanishes;   // someone else removes the folder after the first failure
    Waits waits;
    int deletions;
    // One flag stands for two results: the warning is logged, and the folder is still on disk
    // afterwards.
    bool warning;
  };
  const Case cases[] = {
      {"first try", 0, false, {}, 1, false},
      {"locked for a while", 3, false, {50ms, 100ms, 200ms}, 4, false},
      {"never deletable", 99, false, {50ms, 100ms, 200ms, 400ms, 800ms}, 5, true},
      {"removed by someone else", 99, true, {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first four letters of the case name make the folder name differ from case to case, and
    // the warning quotes the full path. A search of the log can therefore match just the folder of
    // the current case.
    const fs::path staging = dir / (".cuda.install-1-" + c.name.substr(0, 4));
    fs::create_directories(staging / "extract" / "bin");
    GpuCleanupOptions options;
    Waits waits;
    int deletions = 0;
    options.sleep = [&](std::chrono::milliseconds w) { waits.push_back(w); };
    options.remove = [&](const fs::path& p) -> std::error_code {
      ++deletions;
      // With fail_times 3, calls one to three report a busy folder and the fourth deletes it. The
      // value 99 stays out of reach because the clean-up gives up after five calls.
      if (deletions > c.fail_times) {
        fs::remove_all(p);
        return {};
      }
      // The folder goes away while the call still reports an error. The clean-up has to look at
      // the folder again before it waits, which is why this row expects one deletion, no wait and
      // no warning.
      if (c.vanishes) fs::remove_all(p);
      return std::make_error_code(std::errc::device_or_resource_busy);
    };
    const std::string warning =
        "Background cleanup of " + staging.string() + " failed after 5 retries";
    remove_dir_with_retries(staging, options);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(deletions, c.deletions);
    const std::string log = kelo::testing::flush_test_log();
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warning);
    EXPECT_EQ(fs::exists(staging), c.warning);
  }
}

// The folder's existence is checked before the first deletion, so the injected remove is not
// called even once.
TEST(GpuCleanup, AMissingFolderIsNotTouched) {
  int deletions = 0;
  GpuCleanupOptions options;
  options.remove = [&](const fs::path&) -> std::error_code {
    ++deletions;
    return {};
  };
  remove_dir_with_retries("/nonexistent/kelo-staging", options);
  EXPECT_EQ(deletions, 0);
}

TEST(GpuCleanup, AnArmedStagingGuardHandsItsFolderToTheCleanupThread) {
  TempDir dir;
  const fs::path armed = dir / ".cuda.install-1-1";
  const fs::path disarmed = dir / ".cuda.install-1-2";
  fs::create_directories(armed / "extract");
  fs::create_directories(disarmed / "extract");
  // The deletion runs on the clean-up thread while the test polls this flag, so it has to be
  // atomic.
  std::atomic<bool> removed{false};
  GpuCleanupOptions options;
  options.remove = [&](const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    removed = true;
    return ec;
  };
  {
    StagingDirGuard guard(disarmed, options);
    guard.disarm();
  }
  {
    StagingDirGuard guard(armed, options);
    StagingDirGuard moved(std::move(guard));  // only the new owner releases it
    // A release by hand may be repeated, and the destructor of the moved guard still follows at
    // the end of the block. Neither may disturb the clean-up that the first call began.
    moved.release_staging_dir();
    moved.release_staging_dir();
  }
  // The poll allows 1000 times 5 ms, about five seconds, before the expectation fails.
  for (int i = 0; i < 1000 && !removed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(removed.load());
  // The flag says that a deletion ran, not that it succeeded: remove also sets it when remove_all
  // reports an error. A retry may still be due, so the folder itself gets its own wait.
  for (int i = 0; i < 1000 && fs::exists(armed); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(armed));
  EXPECT_TRUE(fs::exists(disarmed));
}

// Follows one registration from its creation through a refused rival, a move and its release, then
// checks that a poisoned lock keeps the entries it guards.
TEST(GpuRegistry, RegistrationsAndThePoisonedLock) {
  (void)kelo::testing::test_log_folder();
  DownloadRegistries cancellations;
  GpuDownloadRegistry registry;
  auto first = registry.try_register("cuda", GpuRegistryUse::kDownload, &cancellations);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cancel_key(), "gpu-cuda");
  // Starts with the opposite value, so the check below proves that the refused call wrote the
  // current holder's use into it.
  GpuRegistryUse held_by = GpuRegistryUse::kDeletion;
  EXPECT_FALSE(registry.try_register("cuda", GpuRegistryUse::kDeletion, nullptr, &held_by));
  EXPECT_EQ(held_by, GpuRegistryUse::kDownload);
  // Entries are kept per provider, so a running cuda download does not block directml. This
  // registration stays alive to the end of the test, where the poisoned lookups need it.
  auto other = registry.try_register("directml", GpuRegistryUse::kDeletion, nullptr);
  EXPECT_TRUE(other.has_value());

  // The request is placed while the download is registered, so that the release further down has
  // something to clear. A request left behind would cancel the next download under the same key.
  cancellations.request_download_cancellation("gpu-cuda");
  GpuDownloadRegistration moved(std::move(*first));
  first.reset();  // a moved-from registration releases nothing
  EXPECT_EQ(registry.lookup("cuda"), GpuRegistryUse::kDownload);
  moved.release();
  EXPECT_FALSE(registry.lookup("cuda").has_value());
  EXPECT_FALSE(cancellations.is_download_cancelled("gpu-cuda"));

  registry.mark_poisoned();
  const std::string warning = "GPU download registry was poisoned; recovering its state";
  // Counts every occurrence of the warning, because the captured log may hold earlier ones. The
  // test compares the count before and after the two lookups.
  const auto count = [&](const std::string& log) {
    std::size_t n = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++n;
    return n;
  };
  const std::size_t before = count(kelo::testing::flush_test_log());
  // Poisoning loses no entry: the directml deletion is still found, and both lookups log the
  // recovery.
  EXPECT_EQ(registry.lookup("directml"), GpuRegistryUse::kDeletion);
  EXPECT_EQ(registry.lookup("directml"), GpuRegistryUse::kDeletion);
  EXPECT_EQ(count(kelo::testing::flush_test_log()), before + 2) << "warned at every lock";
}

// Runs the cancel and delete operations with engine hooks that only write down their calls. The
// states are shared pointers given to the app, so a test can prepare and inspect the same objects
// that the operations use.
class GpuActions : public ::testing::Test {
 protected:
  GpuActions() : runtime(std::make_shared<kelo::util::Runtime>()), app(runtime) {
    (void)kelo::testing::test_log_folder();
    app.manage(artifact_state);
    app.manage(engine_state);
    config.local_data_dir = [this]() -> kelo::util::Result<fs::path> { return dir.path(); };
    config.library_search = [] { return std::vector<fs::path>{}; };
    config.engines = [this](kelo::core::AppHandle&) {
      GpuEngineHooks hooks;
      hooks.stop_parakeet_server = [this] { note("stop parakeet"); };
      hooks.stop_whisper_server = [this] { note("stop whisper"); };
      // Deletion is expected to list the two stops alone. Noting the settings load as well makes
      // an unwanted engine restart visible as an extra entry.
      hooks.load_settings = [this]() -> kelo::util::Result<kelo::settings::Settings> {
        note("load settings");
        return kelo::settings::Settings{};
      };
      return hooks;
    };
  }
  void note(const std::string& what) {
    std::lock_guard lock(mutex);
    // The suffix records whether engine starts were held back at the moment of the call. One
    // comparison of the list thus checks the order of the stops and the hold around them.
    calls.push_back(what + (engine_state->gpu_runtime_changes.load() > 0 ? " held" : ""));
  }

  TempDir dir;
  std::shared_ptr<kelo::util::Runtime> runtime;
  kelo::core::AppHandle app;
  std::shared_ptr<ArtifactState> artifact_state = std::make_shared<ArtifactState>();
  std::shared_ptr<kelo::engines::EngineState> engine_state =
      std::make_shared<kelo::engines::EngineState>();
  GpuRuntimeConfig config;
  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST_F(GpuActions, CancelAnswers) {
  EXPECT_EQ(cancel_gpu_download(app, "directml").error(), "Invalid provider");
  EXPECT_EQ(cancel_gpu_download(app, "cuda").error(),
            "No active GPU download for 'cuda' to cancel");
  // A refused cancel must leave no request behind, or the next cuda download would begin as
  // cancelled.
  EXPECT_FALSE(artifact_state->download_registries.is_download_cancelled("gpu-cuda"));
  {
    // A deletion holds the provider, but there is no download to cancel.
    auto deletion = artifact_state->gpu_download_registry.try_register(
        "cuda", GpuRegistryUse::kDeletion, nullptr);
    EXPECT_EQ(cancel_gpu_download(app, "cuda").error(),
              "No active GPU download for 'cuda' to cancel");
  }
  auto download = artifact_state->gpu_download_registry.try_register(
      "cuda", GpuRegistryUse::kDownload, &artifact_state->download_registries);
  EXPECT_TRUE(cancel_gpu_download(app, "cuda"));
  // Repeating the cancel is a success too, as the download is still registered.
  EXPECT_TRUE(cancel_gpu_download(app, "cuda"));
  EXPECT_TRUE(artifact_state->download_registries.is_download_cancelled("gpu-cuda"));
  EXPECT_NE(kelo::testing::flush_test_log().find("GPU download cancellation requested for 'cuda'"),
            std::string::npos);
}

TEST_F(GpuActions, DeleteAnswers) {
  EXPECT_EQ(delete_gpu_runtime(app, "cpu", config).error(), "Invalid provider");
  EXPECT_TRUE(calls.empty());

  {
    // The registration stands for a running download. The deletion must be refused before it stops
    // an engine, so the call list stays empty.
    auto download = artifact_state->gpu_download_registry.try_register(
        "cuda", GpuRegistryUse::kDownload, &artifact_state->download_registries);
    EXPECT_EQ(delete_gpu_runtime(app, "cuda", config).error(),
              "Cannot delete GPU runtime while its download is active");
    EXPECT_TRUE(calls.empty()) << "nothing stopped";
  }

  // No folder: success, the servers still stopped.
  EXPECT_TRUE(delete_gpu_runtime(app, "directml", config));
  EXPECT_EQ(calls, (std::vector<std::string>{"stop parakeet held", "stop whisper held"}));

  const fs::path gpu = dir / "binaries" / "cuda";
  fs::create_directories(gpu / "bin");
  // The previous runtime kept beside bin belongs to the provider's folder and has to go with it.
  fs::create_directories(gpu / ".bin.previous");
  write_file(gpu / "bin" / "engine", "x");
  fs::create_directories(dir / "binaries" / "cuda-archives");
  calls.clear();
  EXPECT_TRUE(delete_gpu_runtime(app, "cuda", config));
  EXPECT_EQ(calls, (std::vector<std::string>{"stop parakeet held", "stop whisper held"}));
  EXPECT_FALSE(fs::exists(gpu));
  EXPECT_TRUE(fs::exists(dir / "binaries" / "cuda-archives")) << "archives are not touched";
  EXPECT_EQ(engine_state->gpu_runtime_changes.load(), 0u);
  EXPECT_FALSE(artifact_state->gpu_download_registry.lookup("cuda").has_value());

  // A failing deletion names the error.
  fs::create_directories(gpu / "bin");
  // The injected fault makes Remove fail with EACCES, which is 13 on Linux and appears in the
  // message. Zero lets the other file operations go ahead.
  config.faults = [](FileOp op, const fs::path&) { return op == FileOp::Remove ? EACCES : 0; };
  EXPECT_EQ(delete_gpu_runtime(app, "cuda", config).error(),
            "Failed to delete binaries: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(gpu / "bin"));

  config.local_data_dir = []() -> kelo::util::Result<fs::path> {
    return kelo::util::fail("no home");
  };
  EXPECT_EQ(delete_gpu_runtime(app, "cuda", config).error(),
            "Failed to get app local data: no home");
  EXPECT_EQ(check_gpu_downloaded("cuda", config).error(), "Failed to get app local data: no home");
}

TEST_F(GpuActions, ADownloadDuringADeletionIsRefused) {
  // A driver file has to be found, so that the download gets past its driver check and is refused
  // by the registry instead.
  fs::create_directories(dir / "driver");
  write_file(dir / "driver" / "libcuda.so.1", "driver");
  config.library_search = [this] { return std::vector<fs::path>{dir / "driver"}; };
  // Two promises fix the order between the threads: entered tells the test that the deletion is
  // under way, and go_on lets the deletion finish.
  std::promise<void> entered;
  std::promise<void> go_on;
  auto go = go_on.get_future().share();
  config.engines = [&](kelo::core::AppHandle&) {
    GpuEngineHooks hooks;
    hooks.stop_parakeet_server = [&] {
      // A promise accepts one value, so this hook must run once per test. The deletion then waits
      // here with its registration still held.
      entered.set_value();
      go.wait();
    };
    return hooks;
  };
  auto deletion =
      std::async(std::launch::async, [&] { return delete_gpu_runtime(app, "cuda", config); });
  entered.get_future().wait();
  const auto refused = download_gpu_runtime(app, "cuda", true, config);
  EXPECT_EQ(refused.error(), "Download already in progress");
  EXPECT_EQ(cancel_gpu_download(app, "cuda").error(),
            "No active GPU download for 'cuda' to cancel");
  // Has to come before deletion.get(), since the deletion waits for it and both threads would
  // otherwise block for good.
  go_on.set_value();
  EXPECT_TRUE(deletion.get());
}

TEST_F(GpuActions, EngineStartsAreHeldBackWhileARuntimeChanges) {
  {
    EngineStartHold hold(app);
    EngineStartHold second(app);  // an install and a deletion may overlap
    // The holds are counted. Releasing the second brings the count from two to one, so the engine
    // starts below are still refused.
    second.release();
    EXPECT_EQ(kelo::engines::ensure_resident_whisper_server(*engine_state, "base").error(),
              kelo::engines::kGpuRuntimeChangeHoldText);
    EXPECT_EQ(kelo::engines::ensure_parakeet_server(engine_state).error(),
              kelo::engines::kGpuRuntimeChangeHoldText);
    EXPECT_FALSE(kelo::engines::lock_parakeet_watchdog_slot(*engine_state)->has_value())
        << "no watchdog started";
    // Held back is not a failed start: the settings page keeps waiting for the engine.
    EXPECT_EQ(*engine_state->whisper_start_error.lock(), "");
    EXPECT_EQ(*engine_state->parakeet_start_error.lock(), "");
  }
  EXPECT_EQ(engine_state->gpu_runtime_changes.load(), 0u);
}

}  // namespace
