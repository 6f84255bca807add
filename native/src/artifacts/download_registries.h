// The two sets that tie running downloads to the settings window's commands: the model ids being
// downloaded now (one download per id) and the recorded cancellation keys (a model id, or "gpu-"
// + provider). Nothing waits on them: downloads and commands look at them between their own steps,
// and every lock is held for one set operation only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "util/guarded.h"
#include "util/result.h"

namespace kelo::artifacts {

class DownloadRegistries;

// The registration of one model download; releasing it (by any way out of the download) takes
// the id out of the active set. The registries must outlive it.
class ModelDownloadGuard {
 public:
  ModelDownloadGuard(ModelDownloadGuard&& other) noexcept;
  ModelDownloadGuard& operator=(ModelDownloadGuard&& other) noexcept;
  ModelDownloadGuard(const ModelDownloadGuard&) = delete;
  ModelDownloadGuard& operator=(const ModelDownloadGuard&) = delete;
  ~ModelDownloadGuard();

  const std::string& model_id() const { return id_; }
  void release();

 private:
  friend class DownloadRegistries;
  ModelDownloadGuard(DownloadRegistries* owner, std::string id)
      : owner_(owner), id_(std::move(id)) {}
  DownloadRegistries* owner_ = nullptr;
  std::string id_;
};

// While it lives, a cancellation of its key runs its action at once, on the cancelling thread: a
// download that waits for a response head or a chunk is woken instead of finding the key only at
// its next check. Destroying it waits for an action that is running.
class CancellationWatch {
 public:
  CancellationWatch() = default;
  CancellationWatch(CancellationWatch&& other) noexcept;
  CancellationWatch& operator=(CancellationWatch&& other) noexcept;
  CancellationWatch(const CancellationWatch&) = delete;
  CancellationWatch& operator=(const CancellationWatch&) = delete;
  ~CancellationWatch();

 private:
  friend class DownloadRegistries;
  CancellationWatch(DownloadRegistries* owner, std::uint64_t id) : owner_(owner), id_(id) {}
  void release();
  DownloadRegistries* owner_ = nullptr;
  std::uint64_t id_ = 0;
};

class DownloadRegistries {
 public:
  DownloadRegistries() = default;
  DownloadRegistries(const DownloadRegistries&) = delete;
  DownloadRegistries& operator=(const DownloadRegistries&) = delete;

  // Tests and inserts under one hold of the lock; "A download for '{id}' is already running".
  util::Result<ModelDownloadGuard> begin_model_download(std::string_view id);
  void end_model_download(std::string_view id);
  bool is_model_download_active(std::string_view id);

  void request_download_cancellation(std::string_view key);
  // The key stays recorded: seeing it never clears it.
  bool is_download_cancelled(std::string_view key);
  void clear_download_cancellation(std::string_view key);

  // Runs `on_cancel` when `key` is cancelled while the watch lives; at once when the key is
  // recorded already. The action must be quick and must not call back into the registries.
  CancellationWatch watch_download_cancellation(std::string_view key,
                                                std::function<void()> on_cancel);

  // For tests that provoke the recovery lines.
  void mark_poisoned() noexcept {
    active_model_downloads_.mark_poisoned();
    download_cancellations_.mark_poisoned();
  }

 private:
  util::GuardedLock<std::set<std::string, std::less<>>> lock_active();
  util::GuardedLock<std::set<std::string, std::less<>>> lock_cancellations();

  util::Guarded<std::set<std::string, std::less<>>> active_model_downloads_{
      "active model downloads"};
  util::Guarded<std::set<std::string, std::less<>>> download_cancellations_{
      "download cancellation"};

  friend class CancellationWatch;
  void unwatch(std::uint64_t id);
  struct Watcher {
    std::string key;
    std::function<void()> on_cancel;
  };
  // Held while an action runs, so an unwatched action never runs after its watch is gone.
  std::mutex watch_mutex_;
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t next_watch_ = 1;
};

}  // namespace kelo::artifacts
