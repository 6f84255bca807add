// AppHandle: what the shell hands to every subsystem. It gives the registered AppState (absent before
// registration), the shared runtime, and the event bus through which native code emits events to the
// pages and to native listeners.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "util/runtime.h"

namespace kelo::app {

class EventBus {
 public:
  using Listener = std::function<void(const nlohmann::json& payload)>;
  // Delivers an event to the pages; installed by the shell once its windows exist.
  using WindowEmitter = std::function<void(const std::string& event, const nlohmann::json&)>;

  void listen(std::string event, Listener listener);
  void set_window_emitter(WindowEmitter emitter);
  // Callable from any thread: native listeners run on the calling thread, then every window gets it.
  void emit(const std::string& event, const nlohmann::json& payload) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Listener>> listeners_;
  WindowEmitter window_emitter_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<util::Runtime> runtime,
                     std::shared_ptr<EventBus> events = std::make_shared<EventBus>())
      : runtime_(std::move(runtime)), events_(std::move(events)) {}

  // Registration happens once; a second call is ignored.
  void manage(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> try_state() const;

  util::Runtime& runtime() const { return *runtime_; }
  EventBus& events() const { return *events_; }
  void emit(const std::string& event, const nlohmann::json& payload) const {
    events_->emit(event, payload);
  }

 private:
  std::shared_ptr<util::Runtime> runtime_;
  std::shared_ptr<EventBus> events_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
};

}  // namespace kelo::app
