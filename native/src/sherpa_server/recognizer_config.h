// The recognizer's configuration as the pinned sherpa-onnx release reads it: a plain C struct of
// 608 bytes that the library takes by pointer. We write only the members the server sets, at their
// offsets in zeroed storage (zero is the library's default for every other member); the storage
// is twice that size because the release also reads a 16-byte member past the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sherpa_server/sherpa_c_api.h"

namespace kelo::sherpa_server {

// The only library release whose configuration layout this file writes.
inline constexpr std::string_view kSherpaOnnxVersion = "2.0.3";

struct RecognizerSettings {
  std::int32_t sample_rate = 16000;
  std::int32_t feature_dim = 80;  // a NeMo model's own metadata wins
  std::string encoder;
  std::string decoder;
  std::string joiner;
  std::string tokens;
  std::int32_t num_threads = 2;
  bool debug = false;
  std::string provider = "cpu";
  // Named up front, so the library does not load the encoder a second time to find out.
  std::string model_type = "nemo_transducer";
  std::string decoding_method = "greedy_search";
  std::int32_t max_active_paths = 4;
  std::string hotwords_file;
  float hotwords_score = 1.5f;
  float blank_penalty = 0.0f;
};

// Member offsets in the 2.0.3 layout.
namespace config_offsets {
inline constexpr std::size_t kSampleRate = 0;
inline constexpr std::size_t kFeatureDim = 4;
inline constexpr std::size_t kEncoder = 8;
inline constexpr std::size_t kDecoder = 16;
inline constexpr std::size_t kJoiner = 24;
inline constexpr std::size_t kTokens = 104;
inline constexpr std::size_t kNumThreads = 112;
inline constexpr std::size_t kDebug = 116;
inline constexpr std::size_t kProvider = 120;
inline constexpr std::size_t kModelType = 128;
inline constexpr std::size_t kDecodingMethod = 528;
inline constexpr std::size_t kMaxActivePaths = 536;
inline constexpr std::size_t kHotwordsFile = 544;
inline constexpr std::size_t kHotwordsScore = 552;
inline constexpr std::size_t kBlankPenalty = 576;
inline constexpr std::size_t kConfigSize = 608;
inline constexpr std::size_t kStorageSize = 2 * kConfigSize;
}  // namespace config_offsets

// The laid-out configuration; it keeps the texts its pointers point to, so it neither copies nor
// moves.
class RecognizerConfigStorage {
 public:
  explicit RecognizerConfigStorage(RecognizerSettings settings);
  RecognizerConfigStorage(const RecognizerConfigStorage&) = delete;
  RecognizerConfigStorage& operator=(const RecognizerConfigStorage&) = delete;

  const SherpaOnnxOfflineRecognizerConfig* config() const;
  const std::byte* bytes() const { return storage_.data(); }

 private:
  template <typename T>
  void put(std::size_t offset, T value);
  void put_text(std::size_t offset, const std::string& text);

  RecognizerSettings settings_;
  alignas(8) std::array<std::byte, config_offsets::kStorageSize> storage_{};
};

}  // namespace kelo::sherpa_server
