// Speech in a whole stretch of audio: one flag per 32 ms chunk (a fresh detector per call, so
// calls share no state), the stretch cut down to its speech with a margin on each side, and the
// one-shot test the live preview asks before it re-transcribes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vad/frame_detector.h"

namespace kelo::dictation {

inline constexpr float kSpeechThreshold = 0.4f;     // a chunk is speech strictly above this
inline constexpr float kTrimMarginSeconds = 0.35f;  // kept before the first and after the last

struct SpeechChunkOptions {
  vad::DetectorFactory detector;  // empty: the built-in Silero model
  float threshold = kSpeechThreshold;
  float margin_seconds = kTrimMarginSeconds;
  // Where the developer lines go (standard error when empty).
  std::function<void(std::string_view line)> write_stderr;
};

// 256 samples at exactly 8000 Hz, else 512 (32 ms either way).
std::size_t speech_chunk_samples(std::uint32_t sample_rate);

// One flag per chunk in time order; a last partial chunk is judged padded with zeros. None when
// the detector cannot be built or fails to run (its text is dropped). An empty input gives an
// empty list.
std::optional<std::vector<bool>> detect_speech_chunks(std::span<const float> samples,
                                                      std::uint32_t sample_rate,
                                                      const SpeechChunkOptions& options = {});

// The samples [first, last) to keep: from the first speech chunk's start less the margin (not
// before 0) to the last speech chunk's end plus the margin (not past the end). Without a flag set,
// everything. The margin is rate × margin_seconds in 32-bit floating point, truncated.
std::pair<std::size_t, std::size_t> speech_range(std::size_t sample_count,
                                                 std::uint32_t sample_rate,
                                                 const std::vector<bool>& flags,
                                                 const SpeechChunkOptions& options = {});

// A copy of speech_range's samples. Silence between stretches of speech stays in.
std::vector<float> trim_to_speech(std::span<const float> samples, std::uint32_t sample_rate,
                                  const std::vector<bool>& flags,
                                  const SpeechChunkOptions& options = {});

// True when any chunk is speech, and also when the detector is unavailable (which the line
// "Kelo Dev Log ERROR: Failed to build VAD in has_speech (sample_rate={rate})" says on standard
// error): a missing detector never holds a dictation back.
bool has_speech(std::span<const float> samples, std::uint32_t sample_rate,
                const SpeechChunkOptions& options = {});

// The developer line on the options' stream or standard error.
void write_dev_line(const SpeechChunkOptions& options, std::string_view line);

}  // namespace kelo::dictation
