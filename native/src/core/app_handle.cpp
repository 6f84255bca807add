/*
 * Keeps named listeners and one replaceable window emitter behind a mutex. An emit copies what it
 * needs under the lock, then calls listeners in registration order and the windows last.
 */
#include "core/app_handle.h"

namespace kelo::core {

void EventBus::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(std::move(event), std::move(listener));
}

void EventBus::set_window_emitter(WindowEmitter emitter) {
  std::lock_guard lock(mutex_);
  window_emitter_ = std::move(emitter);
}

void EventBus::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  std::vector<Listener> matching;
  WindowEmitter windows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, listener] : listeners_) {
      if (name == event) matching.push_back(listener);
    }
    windows = window_emitter_;
  }
  // Listeners run outside the lock: they may emit or listen themselves.
  if (!matching.empty()) {
    // Converted once and shared by all matching listeners; skipped when only the windows receive
    // the event.
    const nlohmann::json native = payload;
    for (const auto& listener : matching) listener(native);
  }
  if (windows) windows(event, payload);
}

}  // namespace kelo::core
