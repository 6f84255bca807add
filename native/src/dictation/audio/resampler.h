// The one converter from any captured format to what the recognisers take: interleaved floats of
// any channel count and rate in, 16 kHz mono floats out. Values are cleaned (not finite: 0; else
// clamped to ±1), channels averaged, a 63-tap low-pass applied above 16 kHz, and the output taken
// by linear interpolation at input positions 0, step, 2 × step, … (step = rate / 16000).
// Streaming: splitting the input into calls of any size gives exactly the output of one call.
// A resampler belongs to one stream and one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace kelo::dictation {

inline constexpr std::uint32_t kOutputSampleRate = 16000;
inline constexpr std::size_t kLowPassTaps = 63;

class MonoResampler {
 public:
  std::uint16_t channels() const noexcept { return channels_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  double step() const noexcept { return step_; }
  // 63 low-pass taps above 16 kHz, else the single tap 1.0 (no filtering).
  const std::vector<float>& taps() const noexcept { return taps_; }

 private:
  friend util::Result<MonoResampler> new_resampler(std::uint16_t, std::uint32_t);
  friend void resample_to_16k(MonoResampler&, std::span<const float>, std::vector<float>&);
  friend void flush_resampler(MonoResampler&, std::vector<float>&);

  void interpolate(float value, std::vector<float>& output);
  void filter_block(std::size_t frames);

  std::uint16_t channels_ = 1;
  std::uint32_t sample_rate_ = kOutputSampleRate;
  std::vector<float> frame_;  // values of the incomplete frame carried to the next call
  std::vector<float> taps_;
  // The last 62 mixed values (zeros at the start), then the frames of the block being filtered.
  std::vector<float> window_;
  std::vector<float> mixed_;     // scratch: mixed values of this call
  std::vector<float> filtered_;  // scratch: filter output of one block
  std::uint64_t frames_consumed_ = 0;
  double step_ = 1.0;
  double position_ = 0.0;
  bool has_previous_ = false;
  double previous_index_ = 0.0;
  float previous_value_ = 0.0f;
};

// Fails with "Audio input reported zero channels" or "Audio input reported a zero sample rate".
util::Result<MonoResampler> new_resampler(std::uint16_t channels, std::uint32_t sample_rate);
// Appends the 16 kHz mono samples due for `input` to `output`.
void resample_to_16k(MonoResampler& resampler, std::span<const float> input,
                     std::vector<float>& output);
// Appends the samples still owed for the last frame; once, at the end of a stream.
void flush_resampler(MonoResampler& resampler, std::vector<float>& output);
// A whole buffer at once; an empty input gives an empty output without checking the format.
util::Result<std::vector<float>> resample_buffer_to_16k(std::span<const float> input,
                                                        std::uint16_t channels,
                                                        std::uint32_t sample_rate);
// The room to reserve for the output of `samples` input values.
std::size_t expected_16k_samples(std::size_t samples, std::uint16_t channels,
                                 std::uint32_t sample_rate);

}  // namespace kelo::dictation
