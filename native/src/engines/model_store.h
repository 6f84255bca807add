// The local model store: the one rule that turns a model name from a page into a model id, the
// layout of the models folder, when a model counts as present, the list of present models, and the
// deletion of each kind of model (with the switch back to Whisper "base" after the active Parakeet
// model is gone). It keeps no state and takes no lock of its own; everything here is synchronous
// and blocking except list_downloaded_models_async, which runs the listing on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "engines/support/pinned_artifact.h"
#include "engines/whisper/whisper_models.h"
#include "settings/settings_store.h"
#include "util/result.h"

namespace kelo::engines {

inline constexpr std::size_t kMaxModelNameBytes = 64;
inline constexpr std::string_view kParakeetModelId = "parakeet-v3";
inline constexpr std::string_view kPunctuationModelId = "punctuation";
inline constexpr std::string_view kPunctuationModelFolder = "punctuation";
inline constexpr std::string_view kPunctuationModelFile = "model.int8.onnx";

// What the store works with: the local data folder and the two pinned tables (the product's by
// default; tests inject small ones).
struct ModelStoreConfig {
  // The local application-data folder; its failure text follows "Failed to get app local data
  // dir: ".
  std::function<util::Result<std::filesystem::path>()> local_data_dir;
  std::vector<WhisperModelSpec> whisper_models;
  std::vector<ArtifactSpec> parakeet_files;
  // Where the engine reset after a Parakeet deletion reads and writes the settings; null: the
  // process's own store.
  const settings::SettingsStore* settings_store = nullptr;
};

const ModelStoreConfig& default_model_store_config();

// <local data>/models, or "Failed to get app local data dir: {e}".
util::Result<std::filesystem::path> models_folder(const ModelStoreConfig& config);

// "parakeet-v3" and "punctuation" are their own ids; any other name is looked up in the Whisper
// table and gives the entry's id ("ggml-base.bin" gives "base"). Names over 64 bytes: "Invalid
// model name"; unknown names: the Whisper lookup's text, quoting the name as received.
util::Result<std::string> resolve_model_id(std::string_view name,
                                           WhisperModelTable table = whisper_model_table());

// A regular file (links followed) of exactly the pinned size of that Whisper id; never fails.
bool whisper_model_present(std::string_view id, const std::filesystem::path& file,
                           WhisperModelTable table = whisper_model_table());
// Each file of the set, in table order, a regular file of exactly its pinned size.
bool parakeet_model_complete(const std::filesystem::path& folder,
                             const std::vector<ArtifactSpec>& files);
bool parakeet_model_complete(const std::filesystem::path& folder);
// model.int8.onnx in the folder, a regular file of at least one byte.
bool punctuation_model_present(const std::filesystem::path& folder);

// Notes (and logs once) each Whisper model file and Parakeet set file in the models folder that
// has a pinned name but not the pinned size; such a file is not listed and never deleted.
void note_rejected_model_files(const std::filesystem::path& models,
                               const ModelStoreConfig& config = default_model_store_config());

// The ids present in the models folder, sorted byte-wise, each once. A missing folder lists what
// the two sub-folders hold (nothing); a folder that cannot be read: "Failed to inspect downloaded
// models: {e}".
util::Result<std::vector<std::string>> list_downloaded_models(
    const std::filesystem::path& models,
    const ModelStoreConfig& config = default_model_store_config());
// The same on the runtime's blocking pool, for callers on the task pool: "Failed to get app local
// data dir: {e}", the listing's own text, or "Model inspection worker failed: {e}".
util::Result<std::vector<std::string>> list_downloaded_models_async(
    const core::AppHandle& app, const ModelStoreConfig& config = default_model_store_config());

// A missing target is success in each.
util::Status delete_whisper_model_file(const std::filesystem::path& file);
// Stops the resident Parakeet server first, so no process holds the files, then removes the folder.
util::Status delete_parakeet_model(core::AppHandle& app, const std::filesystem::path& folder);
util::Status delete_punctuation_model(const std::filesystem::path& folder);

// When the stored local engine is "parakeet": INFO "Models", then local engine "whisper" and model
// "base", loaded, changed and saved under one hold of the settings lock. Emits nothing and starts
// or stops no server.
util::Status reset_engine_if_parakeet_deleted(
    const ModelStoreConfig& config = default_model_store_config());

}  // namespace kelo::engines
