// A weightless whisper.cpp model: the header, an empty mel filter bank and a four-word vocabulary.
// whisper.cpp loads it as an empty model for testing; the server and the command-line program then
// run and answer with empty text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelo::testing {

inline void write_weightless_ggml_model(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put = [&](std::int32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
  put(0x67676d6c);  // "ggml"
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  // n_text_head, n_text_layer, n_mels, ftype (F16: F32 asserts in the convolution).
  for (std::int32_t value : {51864, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1}) put(value);
  put(80);
  put(201);
  const std::string filters(80 * 201 * 4, '\0');
  out.write(filters.data(), static_cast<std::streamsize>(filters.size()));
  const std::string words[] = {"hello", " world", "!", " "};  // " " is required
  put(4);
  for (const auto& word : words) {
    put(static_cast<std::int32_t>(word.size()));
    out.write(word.data(), static_cast<std::streamsize>(word.size()));
  }
}

}  // namespace kelo::testing
