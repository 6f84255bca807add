// The resident whisper.cpp server: found, started on a free loopback port with the configured
// model, proved ready, published in AppState, reused while the model and backend stay the same,
// stopped, and reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "engines/support/engine_state.h"
#include "engines/whisper/whisper_engine_config.h"
#include "util/result.h"

namespace kelo::engines {

// Starts or reuses the server. The caller holds the Whisper lifecycle lock for the whole call.
// Refused once Kelo quits (kWhisperStartAbortedText); a start in progress then gives up.
util::Status ensure_resident_whisper_server(
    core::AppHandle& handle, EngineState& state, std::string_view model_name,
    const WhisperEngineConfig& config = default_whisper_engine_config());
// The same; the engine needs nothing of the handle beyond the state (the watchdog holds no handle).
util::Status ensure_resident_whisper_server(
    EngineState& state, std::string_view model_name,
    const WhisperEngineConfig& config = default_whisper_engine_config());

// A start given up because Kelo is quitting.
inline constexpr std::string_view kWhisperStartAbortedText =
    "Whisper startup aborted because the app is shutting down";

// Port 0, then the record out of its slot and shut down. Takes the lifecycle lock itself.
void stop_resident_whisper_server(core::AppHandle& handle);
void stop_resident_whisper_server(EngineState& state);
// The same with the lifecycle lock held by the caller.
void stop_resident_whisper_server_locked(EngineState& state);

// (backend label, port) of the record in the slot, without asking whether the child lives.
std::optional<std::pair<std::string, std::uint16_t>> resident_whisper_server_status(
    core::AppHandle& handle);
// Why the last start failed, while no server is in the slot.
std::optional<std::string> resident_whisper_server_start_error(core::AppHandle& handle);

// The server's arguments (without the program), in order.
std::vector<std::string> whisper_server_arguments(const std::filesystem::path& model,
                                                  std::uint16_t port, unsigned threads,
                                                  std::string_view backend);

}  // namespace kelo::engines
