// AppHandle: what the shell hands to every subsystem. It gives the managed state (looked up by
// type, absent before registration), the shared runtime, and the event bus through which native
// code emits events to the pages and to native listeners. It lives below every subsystem so that
// each one can take it without including the layers above: a layer asks only for the part of the
// state it owns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "util/runtime.h"

namespace kelo::core {

class EventBus {
 public:
  using Listener = std::function<void(const nlohmann::json& payload)>;
  // Delivers an event to the pages; installed by the shell once its windows exist. The payload
  // keeps its members in the order the emitter wrote them.
  using WindowEmitter =
      std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

  void listen(std::string event, Listener listener);
  void set_window_emitter(WindowEmitter emitter);
  // Callable from any thread: native listeners run on the calling thread, then every window gets
  // it. Payloads with several members are written as ordered JSON, so the pages see them in
  // declaration order (a plain nlohmann::json object would sort them).
  void emit(const std::string& event, const nlohmann::ordered_json& payload) const;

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

  // Registration happens once per type; a second call for the same type is ignored.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  util::Runtime& runtime() const { return *runtime_; }
  EventBus& events() const { return *events_; }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) const {
    events_->emit(event, payload);
  }

 private:
  std::shared_ptr<util::Runtime> runtime_;
  std::shared_ptr<EventBus> events_;
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kelo::core
