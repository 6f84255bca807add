// When the resident Whisper server runs: it follows the settings, is pre-warmed in the background,
// and a watchdog thread ("whisper-watchdog") restarts it after a crash and keeps retrying, with a
// back-off, while the settings ask for it and none is resident.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "engines/support/engine_state.h"
#include "engines/whisper/whisper_engine_config.h"
#include "settings/settings.h"

namespace kelo::engines {

// Local Whisper selected: a pre-warm task on the runtime; otherwise the server is stopped, unless
// the settings read again under the lifecycle lock select it by then (a newer save). Never waits
// for the server.
void sync_whisper_server_with_settings(
    core::AppHandle& handle, const settings::Settings& settings,
    const WhisperEngineConfig& config = default_whisper_engine_config());

// Pre-warm body (runs on the caller's thread): starts the watchdog once and the server, or, with no
// server program, verifies the model in the background ("kelo-model-prewarm").
void prewarm_resident_whisper_server(std::shared_ptr<EngineState> state, std::string model_name,
                                     const WhisperEngineConfig& config);

// What the watchdog ("whisper-watchdog", engines/support/server_supervision.h) runs: follows the
// settings under the lifecycle lock, stopping the server when they leave local Whisper and starting
// it when they select it and the program and model are there. A dead record left behind (nothing
// could be started) is taken out, so the watchdog's back-off applies instead of a crash report
// every tick.
void restore_whisper_server(const std::shared_ptr<EngineState>& state,
                            const WhisperEngineConfig& config);

}  // namespace kelo::engines
