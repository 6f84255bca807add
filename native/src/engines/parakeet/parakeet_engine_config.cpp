/*
 * Supplies the product's values for the local Parakeet engine: the table of model files with their
 * download addresses and checksums, the default configuration, and small helpers for the settings,
 * the model folder and the thread count. The table and the configuration are built on first use
 * and shared from then on. The configuration copies the table through its member initialiser, so a
 * caller can change the list in its own copy without touching the shared one.
 */
#include "engines/parakeet/parakeet_engine_config.h"

#include <thread>

#include "engines/whisper/whisper_models.h"
#include "settings/settings_store.h"

namespace kelo::engines {

namespace {

// Download locations are fixed to one revision of the int8 export of the model; the files are
// stored under shorter local names.
constexpr std::string_view kModelRepository =
    "https://huggingface.co/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
constexpr std::string_view kModelRevision = "2bda32ec70b097a55adaa07d9a7173915b43cc78";

ArtifactSpec pinned(std::string_view label, std::string_view remote, std::string_view sha256,
                    std::uint64_t size) {
  return ArtifactSpec{std::string(label),
                      std::string(kModelRepository) + "/resolve/" + std::string(kModelRevision) +
                          "/" + std::string(remote),
                      std::string(sha256), size};
}

ParakeetEngineConfig make_default_config() {
  ParakeetEngineConfig config;
  // The struct leaves this function empty by default, and an empty one makes
  // load_parakeet_settings_or_defaults return the defaults without reading the store.
  config.load_settings = [] { return settings::load_settings(); };
  return config;
}

}  // namespace

const std::vector<ArtifactSpec>& PARAKEET_V3_FILES() {
  // Built once, on the first call, and never deleted, so the returned reference stays valid even
  // while other static objects are being destroyed at exit.
  static const std::vector<ArtifactSpec>* table = new std::vector<ArtifactSpec>{
      pinned("encoder.onnx", "encoder.int8.onnx",
             "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247", 652184281ULL),
      pinned("decoder.onnx", "decoder.int8.onnx",
             "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e", 11845275ULL),
      pinned("joiner.onnx", "joiner.int8.onnx",
             "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3", 6355277ULL),
      pinned("tokens.txt", "tokens.txt",
             "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93939ULL),
  };
  return *table;
}

const ParakeetEngineConfig& default_parakeet_engine_config() {
  static const ParakeetEngineConfig* config = new ParakeetEngineConfig(make_default_config());
  return *config;
}

settings::Settings load_parakeet_settings_or_defaults(const ParakeetEngineConfig& config) {
  if (config.load_settings) {
    auto loaded = config.load_settings();
    if (loaded) return std::move(*loaded);
  }
  return settings::default_settings();
}

bool selects_local_parakeet(const settings::Settings& settings) {
  return settings.transcription_mode == "local" && settings.local_engine == "parakeet";
}

std::filesystem::path parakeet_model_dir(const std::filesystem::path& local_data_dir) {
  return models_dir(local_data_dir) / kParakeetModelFolder;
}

unsigned parakeet_thread_count() {
  const unsigned reported = std::thread::hardware_concurrency();
  return reported == 0 ? 4 : reported;
}

}  // namespace kelo::engines
