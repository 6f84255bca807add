// What the two resident servers share of their supervision: one watchdog loop, the watchdog
// thread's start, the restore it runs, and the stop that follows a settings save. Each engine gives
// only what differs: its slots and texts, whether the settings select it, and how it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engines/support/child_support.h"
#include "engines/support/engine_locks.h"
#include "engines/support/engine_state.h"
#include "engines/support/server_records.h"
#include "settings/settings.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kelo::engines {

// One look at a server slot.
struct ServerLook {
  enum class Kind { Empty, Unreadable, Exited, Running };
  Kind kind = Kind::Empty;
  std::string detail;  // Unreadable: the inspection error; Exited: the exit status text
};

template <typename Record>
ServerLook look_at_server(util::Guarded<std::optional<Record>>& slot) {
  auto guard = lock_named(slot);
  if (!guard->has_value()) return {};
  auto exited = (*guard)->process.child.try_wait();
  if (!exited) return {ServerLook::Kind::Unreadable, exited.error()};
  if (exited->has_value()) return {ServerLook::Kind::Exited, exit_status_text(**exited)};
  return {ServerLook::Kind::Running, {}};
}

// Takes the record out of its slot; when there was one, the port becomes 0 before the record is
// released. Under the lifecycle lock.
template <typename Record>
bool release_server(util::Guarded<std::optional<Record>>& slot, std::atomic<std::uint16_t>& port) {
  std::optional<Record> record;
  {
    auto guard = lock_named(slot);
    record = std::move(*guard);
    guard->reset();
  }
  if (!record) return false;
  port.exchange(0);
  record->process.release();
  return true;
}

// The same for a record whose child has exited or cannot be inspected; a running one stays.
template <typename Record>
bool release_dead_server(util::Guarded<std::optional<Record>>& slot,
                         std::atomic<std::uint16_t>& port) {
  std::optional<Record> dead;
  {
    auto guard = lock_named(slot);
    if (!guard->has_value()) return false;
    auto exited = (*guard)->process.child.try_wait();
    if (exited.ok() && !exited->has_value()) return false;
    dead = std::move(*guard);
    guard->reset();
  }
  port.exchange(0);
  dead->process.release();
  return true;
}

// One resident engine as its supervision sees it.
struct SupervisedEngine {
  std::string name;           // "Whisper", "Parakeet"
  std::string crash_subject;  // who "exited unexpectedly": "Resident Whisper server", ...
  // The engine's part of the state.
  util::Lock EngineState::*lifecycle = nullptr;
  util::Guarded<std::optional<EngineWatchdog>> EngineState::*watchdog = nullptr;
  util::Guarded<std::string> EngineState::*start_error = nullptr;
  std::function<ServerLook(EngineState&)> look;
  std::function<bool(EngineState&)> release;       // any record out (port 0 when there was one)
  std::function<bool(EngineState&)> release_dead;  // a dead record out
  // Stops the server for a settings save that leaves the engine; under the lifecycle lock.
  std::function<void(EngineState&)> stop_locked;
  // The settings of the moment, and whether they ask for this engine's server.
  std::function<util::Result<settings::Settings>()> load_settings;
  bool (*selects)(const settings::Settings&) = nullptr;
  // Starts or reuses the server those settings ask for, under the lifecycle lock, giving up once
  // the watchdog's flag is set; nullopt when there is nothing to try (no program or model).
  std::function<std::optional<util::Status>(const std::shared_ptr<EngineState>&,
                                            const settings::Settings&,
                                            const std::shared_ptr<std::atomic<bool>>& stop)>
      start;
  // The watchdog: one look per tick while a server runs; while none does, one restore per B ticks,
  // B doubling from the first to the last value.
  std::chrono::milliseconds tick{1000};
  unsigned backoff_initial_ticks = 5;
  unsigned backoff_max_ticks = 30;

  std::string lifecycle_name() const { return name + " lifecycle"; }
};

// The engine's part of the state, member by member.
template <typename Record>
struct EngineFields {
  util::Guarded<std::optional<Record>> EngineState::*server;
  std::atomic<std::uint16_t> EngineState::*port;
  util::Lock EngineState::*lifecycle;
  util::Guarded<std::optional<EngineWatchdog>> EngineState::*watchdog;
  util::Guarded<std::string> EngineState::*start_error;
};

// Fills what the supervision does with the engine's slots from its fields.
template <typename Record>
void bind_engine_fields(SupervisedEngine& engine, const EngineFields<Record>& fields) {
  engine.lifecycle = fields.lifecycle;
  engine.watchdog = fields.watchdog;
  engine.start_error = fields.start_error;
  engine.look = [fields](EngineState& state) { return look_at_server(state.*fields.server); };
  engine.release = [fields](EngineState& state) {
    return release_server(state.*fields.server, state.*fields.port);
  };
  engine.release_dead = [fields](EngineState& state) {
    return release_dead_server(state.*fields.server, state.*fields.port);
  };
}

// The start error kept for health and the report: a failed start notes its text (one held back
// for a GPU runtime change leaves it as it was), a published server, a stop or a settings sync
// clears it.
void note_start_outcome(util::Guarded<std::string>& start_error, const util::Status& outcome);
// Why the last start failed, while no server runs (the slot is empty); nullopt otherwise.
template <typename Record>
std::optional<std::string> stopped_with_error(util::Guarded<std::optional<Record>>& slot,
                                              util::Guarded<std::string>& start_error) {
  if (lock_named(slot)->has_value()) return std::nullopt;
  auto error = lock_named(start_error);
  if (error->empty()) return std::nullopt;
  return *error;
}

// Starts the engine's watchdog thread ("whisper-watchdog", "parakeet-watchdog") when its slot is
// empty; a thread that cannot start is logged and leaves the slot occupied, without a thread, for
// the rest of the session. Returns the stop flag of the watchdog now in the slot.
std::shared_ptr<std::atomic<bool>> start_watchdog_once(
    const std::shared_ptr<const SupervisedEngine>& engine,
    const std::shared_ptr<EngineState>& state);

// The watchdog body: restores a crashed server and, while none is resident, retries with the
// back-off. Ends when the flag is set, the state is gone or Kelo is quitting.
void run_server_watchdog(const SupervisedEngine& engine, std::weak_ptr<EngineState> state,
                         std::shared_ptr<std::atomic<bool>> stop);

// Under the lifecycle lock: settings that select the engine start (or keep) its server, others
// (unreadable ones included) release it. A record whose child died and could not be replaced
// leaves the slot, so the engine reads as stopped and the watchdog backs off.
void restore_server(const SupervisedEngine& engine, const std::shared_ptr<EngineState>& state,
                    const std::shared_ptr<std::atomic<bool>>& stop = nullptr);

// The stop of a settings save that left the engine. The settings are read again under the
// lifecycle lock, so a stop that waited behind a newer save selecting the engine stops nothing.
void stop_unless_selected(const SupervisedEngine& engine, EngineState& state);

}  // namespace kelo::engines
