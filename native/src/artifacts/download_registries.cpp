/*
 * Keeps track of which model downloads run and which keys are cancelled, and wakes downloads that
 * wait. Each set has its own lock, and the watchers have a separate mutex; the code here never
 * holds a set lock and the watch mutex together. Cancelling records the key first and runs the
 * matching actions second, while watching registers first and looks for the key second, so a
 * cancellation is seen from one side or the other. The two move-only handles undo their
 * registration when released or destroyed.
 */
#include "artifacts/download_registries.h"

#include "diagnostics/logger.h"

namespace kelo::artifacts {

// The source must lose its owner: begin_model_download destroys a moved-from temporary while it
// still holds the set's lock, and a release there would try to take that lock again.
ModelDownloadGuard::ModelDownloadGuard(ModelDownloadGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)) {}

ModelDownloadGuard& ModelDownloadGuard::operator=(ModelDownloadGuard&& other) noexcept {
  if (this != &other) {
    // The registration held so far is given up first, or its id would stay in the active set for
    // good.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

ModelDownloadGuard::~ModelDownloadGuard() { release(); }

void ModelDownloadGuard::release() {
  // Clearing owner_ in the same step makes a second release, or the destructor after it, do
  // nothing.
  if (DownloadRegistries* owner = std::exchange(owner_, nullptr)) owner->end_model_download(id_);
}

CancellationWatch::CancellationWatch(CancellationWatch&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

CancellationWatch& CancellationWatch::operator=(CancellationWatch&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

CancellationWatch::~CancellationWatch() { release(); }

void CancellationWatch::release() {
  if (DownloadRegistries* owner = std::exchange(owner_, nullptr)) owner->unwatch(id_);
}

util::GuardedLock<std::set<std::string, std::less<>>> DownloadRegistries::lock_active() {
  auto guard = active_model_downloads_.lock();
  // A poisoned lock is only logged; the set is used as it stands.
  if (guard.was_poisoned()) {
    diagnostics::log_error("State", active_model_downloads_.recovery_message());
  }
  return guard;
}

util::GuardedLock<std::set<std::string, std::less<>>> DownloadRegistries::lock_cancellations() {
  auto guard = download_cancellations_.lock();
  if (guard.was_poisoned()) {
    diagnostics::log_error("State", download_cancellations_.recovery_message());
  }
  return guard;
}

util::Result<ModelDownloadGuard> DownloadRegistries::begin_model_download(std::string_view id) {
  auto active = active_model_downloads_.lock();
  if (active.was_poisoned()) {
    diagnostics::log_error("Download", "Recovering poisoned active-download mutex");
  }
  // The failed insert is itself the duplicate test. The running download keeps its entry, and the
  // refused caller gets no guard that could remove it.
  if (!active->emplace(id).second) {
    return util::fail("A download for '" + std::string(id) + "' is already running");
  }
  return ModelDownloadGuard(this, std::string(id));
}

void DownloadRegistries::end_model_download(std::string_view id) {
  auto active = lock_active();
  // An id that is not in the set is ignored.
  if (auto it = active->find(id); it != active->end()) active->erase(it);
}

bool DownloadRegistries::is_model_download_active(std::string_view id) {
  auto active = lock_active();
  return active->find(id) != active->end();
}

void DownloadRegistries::request_download_cancellation(std::string_view key) {
  // The temporary lock ends with this statement, before the watch mutex is taken.
  lock_cancellations()->emplace(key);
  // After the key is recorded: a download woken by its watch finds the key when it looks.
  std::lock_guard lock(watch_mutex_);
  for (auto& [id, watcher] : watchers_) {
    if (watcher.key == key && watcher.on_cancel) watcher.on_cancel();
  }
}

CancellationWatch DownloadRegistries::watch_download_cancellation(std::string_view key,
                                                                  std::function<void()> on_cancel) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(watch_mutex_);
    // Registering before the key is looked up closes a gap: in the other order, a cancellation
    // arriving between the two would reach neither.
    id = next_watch_++;
    watchers_.emplace(id, Watcher{std::string(key), on_cancel});
  }
  // A cancellation recorded before the watch began is acted on now; one recorded meanwhile may
  // run the action twice, which a stop request tolerates.
  if (is_download_cancelled(key) && on_cancel) on_cancel();
  return CancellationWatch(this, id);
}

void DownloadRegistries::unwatch(std::uint64_t id) {
  // Waits while an action runs, so an action must not destroy its own watch: the mutex is not
  // recursive.
  std::lock_guard lock(watch_mutex_);
  watchers_.erase(id);
}

bool DownloadRegistries::is_download_cancelled(std::string_view key) {
  auto keys = lock_cancellations();
  return keys->find(key) != keys->end();
}

// Affects later checks only; a stop already requested through a watch stays requested.
void DownloadRegistries::clear_download_cancellation(std::string_view key) {
  auto keys = lock_cancellations();
  if (auto it = keys->find(key); it != keys->end()) keys->erase(it);
}

}  // namespace kelo::artifacts
