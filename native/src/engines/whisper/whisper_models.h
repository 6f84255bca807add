// The six whisper.cpp models Kelo knows, the one rule that turns any model name into a file name,
// and where a model file lies and when it counts as present and complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::engines {

struct WhisperModelSpec {
  std::string file_name;  // "ggml-" + model id + ".bin"
  std::string url;        // pinned download location
  std::string sha256;     // 64 lower-case hexadecimal characters
  std::uint64_t size_bytes = 0;
};

using WhisperModelTable = std::span<const WhisperModelSpec>;

// The built-in table, in its fixed order.
WhisperModelTable whisper_model_table();

// "ggml-" + the name without one "ggml-" prefix and one ".bin" suffix + ".bin". Never fails.
std::string whisper_model_file_name(std::string_view name);
// The entry whose file name matches, or "Unsupported Whisper model '{name}'. Select a model from
// Kelo settings." with the caller's name unchanged.
util::Result<WhisperModelSpec> lookup_whisper_model(
    std::string_view name, WhisperModelTable table = whisper_model_table());
util::Result<std::string> resolve_whisper_model_file(
    std::string_view name, WhisperModelTable table = whisper_model_table());

// <local data folder>/models
std::filesystem::path models_dir(const std::filesystem::path& local_data_dir);
// A regular file (links followed) of exactly the pinned size.
bool is_model_file_complete(const std::filesystem::path& path, std::uint64_t size_bytes);

}  // namespace kelo::engines
