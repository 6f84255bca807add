// The record of the providers whose GPU runtime is being downloaded or deleted, and the two guards
// through which a download attempt leaves it and its staging folder behind on every path: the
// registration (provider out of the record, then its cancellation key cleared) and the staging
// guard (an undeleted staging folder handed to the background clean-up "kelo-gpu-cleanup", which
// retries its deletion with growing waits). Every user holds the record's lock for one insert,
// lookup or removal.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/guarded.h"

namespace kelo::artifacts {

class DownloadRegistries;

// A deletion holds its provider too, so no download starts under it; only a download can be
// cancelled.
enum class GpuRegistryUse { kDownload, kDeletion };

using GpuRegistryEntries = std::map<std::string, GpuRegistryUse, std::less<>>;

class GpuDownloadRegistration;

class GpuDownloadRegistry {
 public:
  GpuDownloadRegistry() = default;
  GpuDownloadRegistry(const GpuDownloadRegistry&) = delete;
  GpuDownloadRegistry& operator=(const GpuDownloadRegistry&) = delete;

  // Takes the lock; a poisoned one logs WARN "GPU" "GPU download registry was poisoned; recovering
  // its state" (at every take) and goes on with the entries as they are.
  util::GuardedLock<GpuRegistryEntries> lock_gpu_download_registry();

  // Inserts the provider unless it is there (for any use; `held_by`, when given, then tells which).
  // `cancellations` (may be null) gets the cancellation key cleared when a download's registration
  // is released.
  std::optional<GpuDownloadRegistration> try_register(std::string_view provider, GpuRegistryUse use,
                                                      DownloadRegistries* cancellations,
                                                      GpuRegistryUse* held_by = nullptr);
  std::optional<GpuRegistryUse> lookup(std::string_view provider);

  void mark_poisoned() noexcept { entries_.mark_poisoned(); }

 private:
  util::Guarded<GpuRegistryEntries> entries_{"GPU download registry"};
};

// "gpu-" + provider.
std::string gpu_cancel_key(std::string_view provider);

// One attempt's entry in the record; released (at most once) by release() or its destructor.
class GpuDownloadRegistration {
 public:
  GpuDownloadRegistration(GpuDownloadRegistration&& other) noexcept;
  GpuDownloadRegistration& operator=(GpuDownloadRegistration&&) = delete;
  GpuDownloadRegistration(const GpuDownloadRegistration&) = delete;
  GpuDownloadRegistration& operator=(const GpuDownloadRegistration&) = delete;
  ~GpuDownloadRegistration() { release(); }

  const std::string& provider() const { return provider_; }
  const std::string& cancel_key() const { return cancel_key_; }
  // release_gpu_download_registration: the provider leaves the record (lock released), then a
  // download's cancellation key is cleared under the cancellation set's own lock.
  void release();

 private:
  friend class GpuDownloadRegistry;
  GpuDownloadRegistration(GpuDownloadRegistry* registry, DownloadRegistries* cancellations,
                          std::string provider, GpuRegistryUse use);
  GpuDownloadRegistry* registry_ = nullptr;
  DownloadRegistries* cancellations_ = nullptr;
  std::string provider_;
  std::string cancel_key_;
  GpuRegistryUse use_ = GpuRegistryUse::kDownload;
};

// How the background clean-up removes a folder and waits; the product's values by default.
struct GpuCleanupOptions {
  // The waits before the second to fifth deletion, and before the warning after the fifth.
  std::vector<std::chrono::milliseconds> retry_waits{
      std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
      std::chrono::milliseconds(400)};
  std::chrono::milliseconds final_wait{800};
  // Deletes the folder with its contents; the default is std::filesystem::remove_all.
  std::function<std::error_code(const std::filesystem::path&)> remove;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Up to five deletions (a folder that is gone ends it quietly); after the fifth failure WARN "GPU"
// "Background cleanup of {path} failed after 5 retries" and the folder stays.
void remove_dir_with_retries(const std::filesystem::path& path,
                             const GpuCleanupOptions& options = {});
void run_gpu_cleanup_thread(const std::filesystem::path& path, const GpuCleanupOptions& options);

// One attempt's staging folder. Armed, its release starts "kelo-gpu-cleanup" for the folder (not
// waited for); WARN "GPU" "Failed to start cleanup for {path}: {e}" when the thread cannot start.
class StagingDirGuard {
 public:
  StagingDirGuard(std::filesystem::path path, GpuCleanupOptions options)
      : path_(std::move(path)), options_(std::move(options)), armed_(true) {}
  StagingDirGuard(StagingDirGuard&& other) noexcept;
  StagingDirGuard& operator=(StagingDirGuard&&) = delete;
  StagingDirGuard(const StagingDirGuard&) = delete;
  StagingDirGuard& operator=(const StagingDirGuard&) = delete;
  ~StagingDirGuard() { release_staging_dir(); }

  const std::filesystem::path& path() const { return path_; }
  void disarm() { armed_ = false; }
  void release_staging_dir();

 private:
  std::filesystem::path path_;
  GpuCleanupOptions options_;
  bool armed_ = false;
};

}  // namespace kelo::artifacts
