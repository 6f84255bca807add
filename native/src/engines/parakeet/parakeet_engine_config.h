// Everything the local Parakeet engine takes from its surroundings: the folders, the pinned model
// files, the settings, the server program's names, and every time limit and back-off (the product's
// values by default, so tests can shorten them and use tiny model files).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/parakeet/parakeet_client.h"
#include "engines/support/pinned_artifact.h"
#include "engines/whisper/whisper_engine_config.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::engines {

// The label of each row is the file's name in the model folder.
// encoder.onnx, decoder.onnx, joiner.onnx, tokens.txt: Parakeet TDT 0.6b v3 (int8), in this order.
const std::vector<ArtifactSpec>& PARAKEET_V3_FILES();
// The whole set's bytes, the sum of the four pinned sizes: the total of its download progress.
inline constexpr std::uint64_t PARAKEET_V3_TOTAL_BYTES = 670478772;

inline constexpr std::string_view kParakeetModelFolder = "parakeet-v3";
inline constexpr std::string_view kSherpaServerProgram = "sherpa-onnx-offline-websocket-server";
// The GPU build's runtime libraries, in the build's folder.
inline constexpr std::string_view kOnnxRuntimeLibrary = "libonnxruntime.so";
inline constexpr std::string_view kOnnxRuntimeCudaLibrary = "libonnxruntime_providers_cuda.so";
inline constexpr std::string_view kParakeetServerLog = "parakeet_server_log.txt";
// The longest request the server accepts ("--max-utterance-length"), in seconds; it drops the
// connection of a longer one.
inline constexpr unsigned kParakeetMaxUtteranceSecs = 1200;

struct ParakeetEngineConfig {
  EngineFolders folders = default_engine_folders();
  std::vector<ArtifactSpec> model_files = PARAKEET_V3_FILES();
  // The settings as load_settings gives them; a failure means the defaults apply.
  std::function<util::Result<settings::Settings>()> load_settings;

  // The server's request limit; recordings beyond it are refused before anything is sent.
  unsigned max_utterance_secs = kParakeetMaxUtteranceSecs;
  // Server start: up to `start_attempts` per build, each proved ready within its deadline.
  unsigned start_attempts = 3;
  std::chrono::milliseconds cpu_readiness_deadline{45000};
  std::chrono::milliseconds gpu_readiness_deadline{25000};
  std::chrono::milliseconds readiness_poll{75};
  std::chrono::milliseconds attempt_pause{250};
  // The warm-up's connection (and the streaming client's).
  ParakeetClientLimits client;

  // Watchdog: one look per tick while a server runs; while none is resident, one restore per B
  // ticks with B doubling from the first to the last value.
  std::chrono::milliseconds watchdog_tick{1000};
  unsigned watchdog_backoff_initial_ticks = 5;
  unsigned watchdog_backoff_max_ticks = 30;

  // File transcription: connection retries `file_connect_pause` apart; gives up once more than 15
  // whole seconds have passed (at 16 s).
  std::chrono::milliseconds file_connect_timeout{16000};
  std::chrono::milliseconds file_connect_pause{200};
  // Reply deadline after the upload: base + min(frames / 32000, cap) seconds.
  std::chrono::seconds file_reply_base{30};
  std::uint64_t file_reply_extra_cap_secs = 330;
  // Runs right after the WAV file was opened (tests change the file there).
  std::function<void(const std::filesystem::path&)> after_wav_open;
};

// The product's configuration: real folders, the pinned files, the settings store, its limits.
const ParakeetEngineConfig& default_parakeet_engine_config();

settings::Settings load_parakeet_settings_or_defaults(const ParakeetEngineConfig& config);
bool selects_local_parakeet(const settings::Settings& settings);

// <local data>/models/parakeet-v3
std::filesystem::path parakeet_model_dir(const std::filesystem::path& local_data_dir);
// The server's threads: every hardware thread; 4 when unknown.
unsigned parakeet_thread_count();

}  // namespace kelo::engines
