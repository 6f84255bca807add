/*
 * Probes the disk for each known model instead of scanning the folder, so a file with a name
 * outside the tables is never looked at.
 */
#include "engines/model_listing.h"

#include <algorithm>
#include <system_error>

#include "engines/local_transcription.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/whisper/whisper_models.h"

namespace kelo::engines {

util::Result<std::vector<std::string>> list_downloaded_models(const std::filesystem::path& models) {
  std::error_code ec;
  if (!std::filesystem::exists(models, ec)) {
    // A missing folder and a failed check both give false; only the error code tells them apart.
    if (ec) return util::fail("Failed to read models directory: " + ec.message());
    return std::vector<std::string>{};
  }
  if (!std::filesystem::is_directory(models, ec)) {
    return util::fail("Failed to read models directory: not a directory");
  }
  std::vector<std::string> names;
  const auto parakeet = models / std::string(kParakeetModelFolder);
  const auto& files = PARAKEET_V3_FILES();
  // all_of is true for an empty range, so without the first test an empty table would list the
  // model with no file on disk.
  if (!files.empty() && std::all_of(files.begin(), files.end(), [&](const ArtifactSpec& file) {
        return is_model_file_complete(parakeet / file.label, file.size);
      })) {
    names.emplace_back(kParakeetModelName);
  }
  for (const auto& model : whisper_model_table()) {
    if (!is_model_file_complete(models / model.file_name, model.size_bytes)) continue;
    // "ggml-" + id + ".bin"
    names.push_back(model.file_name.substr(5, model.file_name.size() - 5 - 4));
  }
  if (std::filesystem::is_regular_file(models / "punctuation" / "model.int8.onnx", ec)) {
    names.emplace_back(kPunctuationModelName);
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool can_transcribe(std::string_view model_name) { return model_name != kPunctuationModelName; }

}  // namespace kelo::engines
