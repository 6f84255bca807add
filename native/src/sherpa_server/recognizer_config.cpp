/*
 * Builds the byte image of the library's configuration struct. The constructor takes over the
 * settings, then writes numbers as raw bytes and texts as pointers into its own strings; config()
 * hands out that image as the struct type for the library's create call.
 */
#include "sherpa_server/recognizer_config.h"

#include <cstring>

namespace kelo::sherpa_server {

namespace off = config_offsets;

RecognizerConfigStorage::RecognizerConfigStorage(RecognizerSettings settings)
    : settings_(std::move(settings)) {
  put<std::int32_t>(off::kSampleRate, settings_.sample_rate);
  put<std::int32_t>(off::kFeatureDim, settings_.feature_dim);
  put_text(off::kEncoder, settings_.encoder);
  put_text(off::kDecoder, settings_.decoder);
  put_text(off::kJoiner, settings_.joiner);
  put_text(off::kTokens, settings_.tokens);
  put<std::int32_t>(off::kNumThreads, settings_.num_threads);
  // The layout has four bytes here, from 116 up to kProvider at 120, so the bool is widened first.
  put<std::int32_t>(off::kDebug, settings_.debug ? 1 : 0);
  put_text(off::kProvider, settings_.provider);
  put_text(off::kModelType, settings_.model_type);
  put_text(off::kDecodingMethod, settings_.decoding_method);
  put<std::int32_t>(off::kMaxActivePaths, settings_.max_active_paths);
  put_text(off::kHotwordsFile, settings_.hotwords_file);
  put<float>(off::kHotwordsScore, settings_.hotwords_score);
  put<float>(off::kBlankPenalty, settings_.blank_penalty);
}

const SherpaOnnxOfflineRecognizerConfig* RecognizerConfigStorage::config() const {
  return reinterpret_cast<const SherpaOnnxOfflineRecognizerConfig*>(storage_.data());
}

template <typename T>
void RecognizerConfigStorage::put(std::size_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  // Copies the value's bytes without needing an object of type T in the array; a pointer at
  // kEncoder fills bytes 8 to 15, right up to kDecoder at 16.
  std::memcpy(storage_.data() + offset, &value, sizeof value);
}

void RecognizerConfigStorage::put_text(std::size_t offset, const std::string& text) {
  // An empty text stays a null pointer, which the library reads as "not given".
  put<const char*>(offset, text.empty() ? nullptr : text.c_str());
}

}  // namespace kelo::sherpa_server
