// The download registries: one download per model id, cancellation keys that stay until the next
// start of that id, and the recovery lines of poisoned locks.
#include "artifacts/download_registries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "support/log_capture.h"

using kelo::artifacts::DownloadRegistries;
using kelo::artifacts::ModelDownloadGuard;

namespace {
// The start of a model download: register, then drop any stale cancellation of the id.
kelo::util::Result<ModelDownloadGuard> start(DownloadRegistries& registries,
                                             const std::string& id) {
  auto guard = registries.begin_model_download(id);
  if (guard) registries.clear_download_cancellation(id);
  return guard;
}
}  // namespace

TEST(DownloadRegistries, SixteenThreadsStartOneIdAndOneRegisters) {
  DownloadRegistries registries;
  constexpr int kThreads = 16;
  std::latch ready(kThreads);
  std::atomic<int> registered{0};
  std::vector<std::string> refusals(kThreads);
  std::vector<std::optional<ModelDownloadGuard>> guards(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      auto guard = registries.begin_model_download("base");
      if (guard) {
        ++registered;
        guards[i].emplace(std::move(guard).value());
      } else {
        refusals[i] = guard.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(registered.load(), 1);
  int refused = 0;
  for (const auto& text : refusals) {
    if (text.empty()) continue;
    EXPECT_EQ(text, "A download for 'base' is already running");
    ++refused;
  }
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_TRUE(registries.is_model_download_active("base"));
  guards.clear();  // the winner's guard goes with it
  EXPECT_FALSE(registries.is_model_download_active("base"));
}

TEST(DownloadRegistries, GuardReleasesOnEveryWayOut) {
  DownloadRegistries registries;
  {
    auto guard = registries.begin_model_download("parakeet-v3");
    ASSERT_TRUE(guard);
    EXPECT_TRUE(registries.is_model_download_active("parakeet-v3"));
    // Other ids run side by side.
    auto other = registries.begin_model_download("base");
    ASSERT_TRUE(other);
    ModelDownloadGuard moved = std::move(other).value();
    EXPECT_EQ(moved.model_id(), "base");
    moved.release();
    EXPECT_FALSE(registries.is_model_download_active("base"));
    EXPECT_TRUE(registries.is_model_download_active("parakeet-v3"));
  }
  EXPECT_FALSE(registries.is_model_download_active("parakeet-v3"));
  try {
    auto guard = registries.begin_model_download("tiny");
    ASSERT_TRUE(guard);
    throw std::runtime_error("download task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(registries.is_model_download_active("tiny"));
}

TEST(DownloadRegistries, CancellationKeys) {
  DownloadRegistries registries;
  // A cancel while nothing runs is accepted, and cleared by the next start of that id.
  registries.request_download_cancellation("base");
  registries.request_download_cancellation("base");
  EXPECT_TRUE(registries.is_download_cancelled("base"));
  auto first = start(registries, "base");
  ASSERT_TRUE(first);
  EXPECT_FALSE(registries.is_download_cancelled("base")) << "a stale key never cancels";

  // A cancel during the run is seen, stays seen, and outlives the download.
  registries.request_download_cancellation("base");
  EXPECT_TRUE(registries.is_download_cancelled("base"));
  EXPECT_TRUE(registries.is_download_cancelled("base"));
  EXPECT_FALSE(registries.is_download_cancelled("parakeet-v3"));
  EXPECT_FALSE(registries.is_download_cancelled("gpu-cuda"));

  // A second start of the running id is refused and disturbs neither entry nor key.
  auto second = start(registries, "base");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A download for 'base' is already running");
  EXPECT_TRUE(registries.is_download_cancelled("base"));
  first->release();
  EXPECT_TRUE(registries.is_download_cancelled("base"));
  EXPECT_FALSE(registries.is_model_download_active("base"));

  registries.clear_download_cancellation("base");
  registries.clear_download_cancellation("never-there");
  EXPECT_FALSE(registries.is_download_cancelled("base"));
}

TEST(DownloadRegistries, PoisonedLocksAreTakenOverAndLogged) {
  (void)kelo::testing::test_log_folder();
  DownloadRegistries registries;
  registries.mark_poisoned();
  auto guard = registries.begin_model_download("small");
  ASSERT_TRUE(guard);
  EXPECT_TRUE(registries.is_model_download_active("small"));
  registries.request_download_cancellation("small");
  EXPECT_TRUE(registries.is_download_cancelled("small"));
  const std::string log = kelo::testing::flush_test_log();
  EXPECT_NE(log.find("[ERROR] [Download] Recovering poisoned active-download mutex"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] [State] Recovering poisoned active model downloads mutex"),
            std::string::npos);
  EXPECT_GE(kelo::testing::count_occurrences(
                log, "[ERROR] [State] Recovering poisoned download cancellation mutex"),
            2u)
      << "every use logs again";
}
