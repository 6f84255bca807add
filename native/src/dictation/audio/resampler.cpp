/*
 * Turns interleaved float audio into 16 kHz mono in stages: values are mixed to one float per
 * frame, low-passed when the rate is above 16 kHz, then handed one at a time to interpolate, which
 * appends the output samples that have come due. The resampler object carries what crosses calls:
 * an incomplete frame, the last filter inputs and the running position. Create it with
 * new_resampler, feed it through resample_to_16k and end with flush_resampler;
 * resample_buffer_to_16k runs that sequence for a whole buffer.
 */
#include "dictation/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kelo::dictation {
namespace {

constexpr std::size_t kHistory = kLowPassTaps - 1;
// The filter runs over blocks of frames; a block is filtered 32 frames (8 lanes of 4) at a time.
constexpr std::size_t kBlockFrames = 512;
constexpr std::size_t kLaneGroup = 32;
constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

using Float4 = float __attribute__((vector_size(16)));

// The finite test has to come first: std::clamp passes NaN through, and one NaN in the window
// would spoil every filtered frame that reaches back to it. Infinities become 0, not ±1.
inline float clean(float value) {
  if (!std::isfinite(value)) return 0.0f;
  return std::clamp(value, -1.0f, 1.0f);
}

inline Float4 load4(const float* at) {
  Float4 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// A Blackman-windowed sinc centred on tap 31. The cutoff is a fraction of the input rate, 6% under
// the 8 kHz that the output can hold: at 48000 Hz it is 0.1667 × 0.94 ≈ 0.157, or 7520 Hz.
std::vector<float> low_pass_taps(std::uint32_t sample_rate) {
  const double cutoff = (16000.0 / (2.0 * static_cast<double>(sample_rate))) * 0.94;
  std::vector<float> taps(kLowPassTaps);
  for (std::size_t i = 0; i < kLowPassTaps; ++i) {
    const double n = static_cast<double>(i) - 31.0;
    // The centre tap would be 0 / 0, so it takes the sinc's limit.
    const double ideal = std::abs(n) < 1e-12 ? 2.0 * cutoff
                                             : std::sin(2.0 * std::numbers::pi * cutoff * n) /
                                                   (std::numbers::pi * n);
    const double x = static_cast<double>(i) / 62.0;
    const double window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * x) +
                          0.08 * std::cos(4.0 * std::numbers::pi * x);
    taps[i] = static_cast<float>(window * ideal);
  }
  float sum = 0.0f;
  for (float tap : taps) sum += tap;
  // Taps that add up to 1 keep a constant input at its own level; the test avoids dividing by a
  // sum near zero.
  if (std::abs(sum) > 1.1920929e-7f) {
    for (float& tap : taps) tap /= sum;
  }
  return taps;
}

}  // namespace

util::Result<MonoResampler> new_resampler(std::uint16_t channels, std::uint32_t sample_rate) {
  if (channels == 0) return util::fail("Audio input reported zero channels");
  if (sample_rate == 0) return util::fail("Audio input reported a zero sample rate");
  MonoResampler r;
  r.channels_ = channels;
  r.sample_rate_ = sample_rate;
  // Distance between output samples in input frames: 48000 Hz gives 3, 8000 Hz gives 0.5.
  r.step_ = static_cast<double>(sample_rate) / static_cast<double>(kOutputSampleRate);
  r.frame_.reserve(channels);
  if (sample_rate > kOutputSampleRate) {
    r.taps_ = low_pass_taps(sample_rate);
    // History, one block, and room for the last lane group to read past the block's end.
    r.window_.assign(kHistory + kBlockFrames + kLaneGroup, 0.0f);
    r.filtered_.assign(kBlockFrames + kLaneGroup, 0.0f);
  } else {
    r.taps_ = {1.0f};
  }
  return r;
}

// y[k] = Σ_j tap[j] × x[k − j], each sum taken in tap order from 0.0, so every lane gives the
// same float as a plain loop over one frame would. window_[kHistory + k] holds x[k].
void MonoResampler::filter_block(std::size_t frames) {
  const float* taps = taps_.data();
  const float* x = window_.data() + kHistory;
  // 33 frames take two passes; the surplus lanes work on leftover window contents, and the caller
  // reads only the first `frames` results.
  for (std::size_t k0 = 0; k0 < frames; k0 += kLaneGroup) {
    Float4 acc[8] = {};
    for (std::size_t j = 0; j < kLowPassTaps; ++j) {
      const Float4 tap = {taps[j], taps[j], taps[j], taps[j]};
      // For k0 = 0 and j = 62 this is window_[0], the oldest history value.
      const float* at = x + k0 - j;
      for (int lane = 0; lane < 8; ++lane) acc[lane] += tap * load4(at + 4 * lane);
    }
    std::memcpy(filtered_.data() + k0, acc, sizeof acc);
  }
}

// Takes `value` as input frame k and emits the output positions due up to k. At 8000 Hz, frame 1
// emits position 0.5 as the mean of frames 0 and 1, then position 1 as frame 1 itself; at 48000
// Hz, frames 1 and 2 emit nothing and frame 3 emits position 3.
void MonoResampler::interpolate(float value, std::vector<float>& output) {
  const double k = static_cast<double>(frames_consumed_);
  if (!has_previous_) {
    if (position_ <= k + kEpsilon) {
      output.push_back(value);
      position_ += step_;
    }
  } else {
    while (position_ <= k + kEpsilon) {
      const double t = std::clamp((position_ - previous_index_) / (k - previous_index_), 0.0, 1.0);
      const auto weight = static_cast<float>(t);
      // A weight of 1 lands on this frame exactly (the blend would round it off by an ulp).
      output.push_back(weight == 1.0f ? value
                                      : weight * (value - previous_value_) + previous_value_);
      position_ += step_;
    }
  }
  has_previous_ = true;
  previous_index_ = k;
  previous_value_ = value;
  frames_consumed_ += 1;
}

void resample_to_16k(MonoResampler& r, std::span<const float> input, std::vector<float>& output) {
  const std::size_t channels = r.channels_;
  const float divisor = static_cast<float>(channels);
  auto& mixed = r.mixed_;
  mixed.clear();
  std::size_t i = 0;
  // Complete the frame left over from the previous call.
  while (!r.frame_.empty() && i < input.size()) {
    r.frame_.push_back(clean(input[i++]));
    if (r.frame_.size() == channels) {
      // Starting from -0.0 keeps the sign of a frame of negative zeros. The whole-frame loop below
      // adds in the same order from the same start, so a frame split across calls mixes to the
      // same float.
      float sum = -0.0f;
      for (float v : r.frame_) sum += v;
      mixed.push_back(sum / divisor);
      r.frame_.clear();
    }
  }
  if (channels == 1) {
    for (; i < input.size(); ++i) mixed.push_back((-0.0f + clean(input[i])) / divisor);
  } else {
    for (; i + channels <= input.size(); i += channels) {
      float sum = -0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += clean(input[i + c]);
      mixed.push_back(sum / divisor);
    }
    // Stereo with 5 values and nothing carried in mixes two frames and leaves the fifth value
    // waiting here.
    for (; i < input.size(); ++i) r.frame_.push_back(clean(input[i]));
  }

  if (r.taps_.size() == 1) {
    for (float m : mixed) r.interpolate(m, output);
    return;
  }
  for (std::size_t start = 0; start < mixed.size(); start += kBlockFrames) {
    const std::size_t frames = std::min(kBlockFrames, mixed.size() - start);
    std::copy_n(mixed.data() + start, frames, r.window_.data() + kHistory);
    r.filter_block(frames);
    for (std::size_t k = 0; k < frames; ++k) r.interpolate(r.filtered_[k], output);
    // The newest 62 mixed values become the history of the next block.
    std::copy_n(r.window_.data() + frames, kHistory, r.window_.data());
  }
}

// Positions after the last frame but below the frame count repeat its value. Two frames at 8000 Hz
// have already produced positions 0, 0.5 and 1; this adds 1.5. An incomplete frame is dropped.
void flush_resampler(MonoResampler& r, std::vector<float>& output) {
  r.frame_.clear();
  if (!r.has_previous_) return;
  const double end = static_cast<double>(r.frames_consumed_);
  while (r.position_ < end - kEpsilon) {
    output.push_back(r.previous_value_);
    r.position_ += r.step_;
  }
}

std::size_t expected_16k_samples(std::size_t samples, std::uint16_t channels,
                                 std::uint32_t sample_rate) {
  const std::uint64_t per_second = static_cast<std::uint64_t>(channels) * sample_rate;
  if (per_second == 0) return 2;
  // 96000 stereo values at 48000 Hz give 16000, plus 2 spare.
  return static_cast<std::size_t>(static_cast<std::uint64_t>(samples) * kOutputSampleRate /
                                  per_second) +
         2;
}

util::Result<std::vector<float>> resample_buffer_to_16k(std::span<const float> input,
                                                        std::uint16_t channels,
                                                        std::uint32_t sample_rate) {
  if (input.empty()) return std::vector<float>();
  auto resampler = new_resampler(channels, sample_rate);
  if (!resampler) return util::fail(resampler.error());
  std::vector<float> output;
  output.reserve(expected_16k_samples(input.size(), channels, sample_rate));
  resample_to_16k(*resampler, input, output);
  flush_resampler(*resampler, output);
  return output;
}

}  // namespace kelo::dictation
