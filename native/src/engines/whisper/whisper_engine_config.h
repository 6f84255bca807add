// Everything the local Whisper engine takes from its surroundings: the folders, the model table,
// the settings, and every time limit and back-off (the product's values by default, so tests can
// shorten them and use a tiny model table).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/whisper/whisper_models.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::engines {

struct EngineFolders {
  // Where the companion programs ship: the folder of the Kelo executable (its "binaries" folder
  // holds them).
  std::function<util::Result<std::filesystem::path>()> resource_dir;
  // The local application-data folder ($XDG_DATA_HOME/com.kelo.app).
  std::function<util::Result<std::filesystem::path>()> local_data_dir;
  std::function<std::optional<std::filesystem::path>()> executable_dir;
};

EngineFolders default_engine_folders();

struct WhisperEngineConfig {
  EngineFolders folders = default_engine_folders();
  std::vector<WhisperModelSpec> models{whisper_model_table().begin(), whisper_model_table().end()};
  // The settings as load_settings gives them; a failure means the defaults apply where the engine
  // needs a value.
  std::function<util::Result<settings::Settings>()> load_settings;

  // Resident server start.
  std::chrono::milliseconds readiness_timeout{30000};
  std::chrono::milliseconds readiness_connect_timeout{100};
  std::chrono::milliseconds readiness_poll_interval{100};
  // Runs right after the model file passed its check, which can take seconds for a large model
  // (tests begin Kelo's exit there).
  std::function<void()> after_model_check;
  // Watchdog: one look per tick while a server runs; while none is resident, one restore per B
  // ticks with B doubling from the first to the last value.
  std::chrono::milliseconds watchdog_tick{1000};
  unsigned watchdog_backoff_initial_ticks = 5;
  unsigned watchdog_backoff_max_ticks = 30;
  // One-shot run.
  std::chrono::milliseconds sidecar_poll_interval{50};
  // When set, replaces the time-out formula of the one-shot run.
  std::optional<std::chrono::milliseconds> sidecar_timeout_override;
  // The "/inference" request.
  std::chrono::milliseconds inference_timeout{60000};
};

// The product's configuration: real folders, the built-in table, the settings store, its limits.
const WhisperEngineConfig& default_whisper_engine_config();

// The backend the Whisper programs run on, whatever `local_acceleration` says: whisper.cpp
// publishes no Linux CUDA build and the GPU runtime installs none, so that setting serves
// Parakeet only. The server record, and with it the health answer, carries this label.
inline constexpr std::string_view kWhisperBackend = "cpu";
// The number of decoding threads: the hardware threads, at most 8; 4 when unknown.
unsigned whisper_thread_count();

}  // namespace kelo::engines
