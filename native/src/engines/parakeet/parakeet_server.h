// The one resident Parakeet server: model files checked and verified, started (GPU build with a
// fall-back to the CPU build that sticks until the settings or the GPU runtime change), published
// in the engine state, reused while the build stays the same, stopped when the settings leave local
// Parakeet, reported, and watched by "parakeet-watchdog", which restarts it after a crash.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/app_handle.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/support/engine_state.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::engines {

// Takes the lifecycle lock for the whole start. "Application state is not initialized" without a
// state. On success the caller reads the port from the state.
util::Status ensure_parakeet_server(
    core::AppHandle& handle, const ParakeetEngineConfig& config = default_parakeet_engine_config());
util::Status ensure_parakeet_server(
    const std::shared_ptr<EngineState>& state,
    const ParakeetEngineConfig& config = default_parakeet_engine_config());
// The same with the lifecycle lock held by the caller. The watchdog passes its own stop flag: a
// restore must never start a second watchdog (the slot may have just been emptied to stop it).
util::Status ensure_parakeet_server_locked(
    const std::shared_ptr<EngineState>& state, const ParakeetEngineConfig& config,
    std::shared_ptr<std::atomic<bool>> watchdog_stop = nullptr);

// Port 0, the record out of its slot and shut down. Takes the lifecycle lock itself; the watchdog
// keeps running.
void stop_parakeet_server(core::AppHandle& handle);
void stop_parakeet_server(EngineState& state);

// (provider label, port) of the record in the slot, without asking whether the child lives.
std::optional<std::pair<std::string, std::uint16_t>> parakeet_server_status(
    core::AppHandle& handle);
// Why the last start failed, while no server is in the slot.
std::optional<std::string> parakeet_server_start_error(core::AppHandle& handle);

// Local Parakeet selected: the server is ensured on the calling thread (a failure is logged);
// otherwise it is stopped, unless the settings read again under the lifecycle lock select it by
// then (a newer save). Never fails.
void sync_parakeet_server_with_settings(
    core::AppHandle& handle, const settings::Settings& settings,
    const ParakeetEngineConfig& config = default_parakeet_engine_config());

// What the watchdog ("parakeet-watchdog", engines/support/server_supervision.h) runs, under the
// lifecycle lock: ensures the server while the settings select local Parakeet, else takes any
// record out and shuts it down. A dead record that could not be replaced leaves the slot.
void restore_parakeet_server(const std::shared_ptr<EngineState>& state,
                             const ParakeetEngineConfig& config,
                             std::shared_ptr<std::atomic<bool>> watchdog_stop = nullptr);

}  // namespace kelo::engines
