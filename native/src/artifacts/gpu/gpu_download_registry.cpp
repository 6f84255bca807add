/*
 * Keeps one map entry per provider, so that a download and a deletion of the same provider shut
 * each other out, and clears up after an attempt. A successful insert yields a registration that
 * points back at the registry, so the registry must outlive it; releasing it takes the entry out
 * again. The staging guard works apart from the map: its release passes the folder to a detached
 * thread that runs the retried deletion.
 */
#include "artifacts/gpu/gpu_download_registry.h"

#include <sys/stat.h>

#include <thread>

#include "artifacts/download_registries.h"
#include "artifacts/gpu/gpu_runtime_files.h"
#include "diagnostics/logger.h"
#include "util/named_thread.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

util::GuardedLock<GpuRegistryEntries> GpuDownloadRegistry::lock_gpu_download_registry() {
  auto guard = entries_.lock();
  if (guard.was_poisoned()) {
    diagnostics::log_warn("GPU", "GPU download registry was poisoned; recovering its state");
  }
  return guard;
}

std::optional<GpuDownloadRegistration> GpuDownloadRegistry::try_register(
    std::string_view provider, GpuRegistryUse use, DownloadRegistries* cancellations,
    GpuRegistryUse* held_by) {
  {
    // The inner block keeps the lock to the insert alone. An existing entry is left as it is by
    // emplace, so a refused caller reads the holder's use from it while still under the lock.
    auto entries = lock_gpu_download_registry();
    const auto [it, inserted] = entries->emplace(std::string(provider), use);
    if (!inserted) {
      if (held_by != nullptr) *held_by = it->second;
      return std::nullopt;
    }
  }
  return GpuDownloadRegistration(this, cancellations, std::string(provider), use);
}

std::optional<GpuRegistryUse> GpuDownloadRegistry::lookup(std::string_view provider) {
  auto entries = lock_gpu_download_registry();
  const auto it = entries->find(provider);
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

std::string gpu_cancel_key(std::string_view provider) { return "gpu-" + std::string(provider); }

// The key is built from the member provider_, as the parameter is already moved from; this relies
// on provider_ being declared before cancel_key_.
GpuDownloadRegistration::GpuDownloadRegistration(GpuDownloadRegistry* registry,
                                                 DownloadRegistries* cancellations,
                                                 std::string provider, GpuRegistryUse use)
    : registry_(registry),
      cancellations_(cancellations),
      provider_(std::move(provider)),
      cancel_key_(gpu_cancel_key(provider_)),
      use_(use) {}

// The source is left with a null registry, so its destructor releases nothing and the entry leaves
// the map once.
GpuDownloadRegistration::GpuDownloadRegistration(GpuDownloadRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      cancellations_(other.cancellations_),
      provider_(std::move(other.provider_)),
      cancel_key_(std::move(other.cancel_key_)),
      use_(other.use_) {}

void GpuDownloadRegistration::release() {
  // Clearing the pointer first turns a later call, such as the destructor's after an explicit
  // release, into a no-op.
  GpuDownloadRegistry* registry = std::exchange(registry_, nullptr);
  if (registry == nullptr) return;
  {
    auto entries = registry->lock_gpu_download_registry();
    entries->erase(provider_);
  }
  if (use_ == GpuRegistryUse::kDownload && cancellations_ != nullptr) {
    cancellations_->clear_download_cancellation(cancel_key_);
  }
}

void remove_dir_with_retries(const fs::path& path, const GpuCleanupOptions& options) {
  const auto remove = [&](const fs::path& p) {
    if (options.remove) return options.remove(p);
    std::error_code ec;
    fs::remove_all(p, ec);
    return ec;
  };
  const auto sleep = [&](std::chrono::milliseconds wait) {
    if (options.sleep) {
      options.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  };
  constexpr std::size_t kAttempts = 5;
  if (!can_examine(path)) return;
  for (std::size_t attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!remove(path)) return;
    if (!can_examine(path)) return;
    if (attempt < kAttempts) {
      // The first failure waits retry_waits[0], the fourth retry_waits[3]; a shorter list gives a
      // wait of zero. With the default values all waits add up to 50 + 100 + 200 + 400 + 800 =
      // 1550 ms.
      const std::size_t index = attempt - 1;
      sleep(index < options.retry_waits.size() ? options.retry_waits[index]
                                               : std::chrono::milliseconds(0));
    }
  }
  sleep(options.final_wait);
  diagnostics::log_warn("GPU",
                        "Background cleanup of " + path.string() + " failed after 5 retries");
}

void run_gpu_cleanup_thread(const fs::path& path, const GpuCleanupOptions& options) {
  remove_dir_with_retries(path, options);
}

StagingDirGuard::StagingDirGuard(StagingDirGuard&& other) noexcept
    : path_(std::move(other.path_)),
      options_(std::move(other.options_)),
      armed_(std::exchange(other.armed_, false)) {}

void StagingDirGuard::release_staging_dir() {
  // Disarming first means an explicit release followed by the destructor starts one thread at
  // most.
  if (!std::exchange(armed_, false)) return;
  fs::path path = std::exchange(path_, {});
  if (path.empty()) return;
  // Path and options are captured by copy because the detached thread can outlive the guard; the
  // local path also stays usable for the warning below.
  auto thread = util::spawn_named_thread(
      "kelo-gpu-cleanup",
      [path, options = options_](std::stop_token) { run_gpu_cleanup_thread(path, options); });
  if (!thread) {
    diagnostics::log_warn("GPU",
                          "Failed to start cleanup for " + path.string() + ": " + thread.error());
    return;
  }
  thread->detach();
}

}  // namespace kelo::artifacts
