// The lock functions of the engine state: each takes its lock, and a lock left poisoned by a failed
// holder is taken over after the ERROR "State" recovery line (logged again at every take).
#pragma once

#include <optional>
#include <string_view>

#include "diagnostics/logger.h"
#include "engines/support/engine_state.h"
#include "engines/support/server_records.h"
#include "util/guarded.h"

namespace kelo::engines {

template <typename T>
util::GuardedLock<T> lock_named(util::Guarded<T>& guarded) {
  auto guard = guarded.lock();
  if (guard.was_poisoned()) diagnostics::log_error("State", guarded.recovery_message());
  return guard;
}

// A lock without data under the given name ("Whisper lifecycle", "Parakeet lifecycle", ...).
inline util::GuardedLock<std::monostate> lock_named_mutex(util::Lock& lock, std::string_view name) {
  auto guard = lock.lock();
  if (guard.was_poisoned()) {
    diagnostics::log_error("State", "Recovering poisoned " + std::string(name) + " mutex");
  }
  return guard;
}

inline auto lock_whisper_server_slot(EngineState& state) {
  return lock_named(state.whisper_server);
}
inline auto lock_parakeet_server_slot(EngineState& state) {
  return lock_named(state.parakeet_server);
}
inline auto lock_whisper_watchdog_slot(EngineState& state) {
  return lock_named(state.whisper_watchdog);
}
inline auto lock_parakeet_watchdog_slot(EngineState& state) {
  return lock_named(state.parakeet_watchdog);
}

// The watchdog taken out of its slot, then stopped and joined with the slot unlocked: its last
// turn may need the slot.
template <typename Guard>
void stop_watchdog_of(Guard slot_guard) {
  std::optional<EngineWatchdog> watchdog;
  {
    auto slot = std::move(slot_guard);
    watchdog = std::move(*slot);
    slot->reset();
  }
  stop_watchdog(std::move(watchdog));
}
inline void stop_whisper_watchdog(EngineState& state) {
  stop_watchdog_of(lock_whisper_watchdog_slot(state));
}
inline void stop_parakeet_watchdog(EngineState& state) {
  stop_watchdog_of(lock_parakeet_watchdog_slot(state));
}

}  // namespace kelo::engines
