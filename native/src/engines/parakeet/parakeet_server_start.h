// Starting one sherpa-onnx offline WebSocket server for Parakeet: which build (a GPU build
// installed under the local data folder, or the CPU build shipped with Kelo), its provider label,
// its command line on a free loopback port, a kill-on-close group, its output in the log, and
// readiness proved by a real inference on one second of silence, with up to three attempts.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/support/server_records.h"
#include "util/result.h"

namespace kelo::engines {

// A start given up because Kelo is quitting (or the GPU runtime installation stopped the watchdog).
inline constexpr std::string_view kParakeetStartAbortedText =
    "Parakeet startup aborted because the app is shutting down";

// The CPU build: the first shipped candidate (resource folder's "binaries", "_up_/binaries", the
// resource folder, Kelo's own folder), else a search of the resource folder. Errors: "Failed to get
// resource dir: {}", "Failed to find sidecar file '{name}' or alternatives in candidates."
util::Result<std::filesystem::path> locate_sherpa_server_executable(
    const ParakeetEngineConfig& config);
// The GPU build of the configured acceleration when it is installed with its runtime libraries,
// else the CPU build.
util::Result<std::filesystem::path> choose_parakeet_server_program(
    const ParakeetEngineConfig& config);
// "cuda" or "directml" when the path lies in "binaries/cuda/" or "binaries/directml/" (any case,
// either slash), else "cpu".
std::string sherpa_provider_for_executable(const std::filesystem::path& program);

// Arguments 1 to 8 of the server's command line (the port and provider follow per attempt).
std::vector<std::string> parakeet_server_arguments(
    const std::vector<std::filesystem::path>& model, unsigned threads,
    const std::filesystem::path& log_file, unsigned max_utterance_secs = kParakeetMaxUtteranceSecs);

// Starts the server with up to `config.start_attempts` attempts. `abort` answers true once the
// start must be given up (the watchdog's stop flag, or Kelo quitting); no attempt forks a child
// after that. No child of a failed start is left.
util::Result<ParakeetServer> spawn_parakeet_server(const std::filesystem::path& program,
                                                   std::string_view provider,
                                                   const std::vector<std::string>& arguments,
                                                   const std::function<bool()>& abort,
                                                   const ParakeetEngineConfig& config);

}  // namespace kelo::engines
