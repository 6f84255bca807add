// The downloaded models as the model store reports them: "parakeet-v3" when all its files are
// complete, the id of every Whisper model whose file has its pinned size, and "punctuation" when
// its model file is present. A small listing of its own until the model store takes it over under
// the same name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo::engines {

inline constexpr std::string_view kPunctuationModelName = "punctuation";

// Sorted, without duplicates. Blocking (file sizes). A missing folder lists nothing; an unreadable
// one fails with "Failed to read models directory: {e}".
util::Result<std::vector<std::string>> list_downloaded_models(const std::filesystem::path& models);

// Whether a listed model turns speech into text (the punctuation model does not).
bool can_transcribe(std::string_view model_name);

}  // namespace kelo::engines
