#include "sherpa_server/resampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kelo::sherpa_server {

namespace {

constexpr int kZeroCrossings = 6;
constexpr double kCutoffShare = 0.99;  // of the lower rate's Nyquist frequency

// The Hann-windowed sinc at `t` seconds from the output instant.
double filter_at(double t, double cutoff) {
  const double half_width = kZeroCrossings / (2.0 * cutoff);
  if (std::fabs(t) >= half_width) return 0.0;
  const double window = 0.5 * (1.0 + std::cos(2.0 * M_PI * cutoff / kZeroCrossings * t));
  const double sinc = t != 0.0 ? std::sin(2.0 * M_PI * cutoff * t) / (M_PI * t) : 2.0 * cutoff;
  return sinc * window;
}

// The weights of one output position within the repeating unit of both rates, and the input
// sample the first weight belongs to (relative to the unit's start; negative before it).
struct Phase {
  std::int64_t first = 0;
  std::vector<float> weights;
};

}  // namespace

std::vector<float> resample_utterance(const float* samples, std::size_t count,
                                      std::int32_t from_rate, std::int32_t to_rate) {
  if (count == 0) return {};
  if (from_rate == to_rate) return std::vector<float>(samples, samples + count);
  const std::int64_t from = from_rate;
  const std::int64_t to = to_rate;
  const std::int64_t common = std::gcd(from, to);
  // Every `in_unit` input samples span exactly `out_unit` output samples.
  const std::int64_t in_unit = from / common;
  const std::int64_t out_unit = to / common;
  const double cutoff = kCutoffShare * 0.5 * static_cast<double>(std::min(from, to));
  const double half_width = kZeroCrossings / (2.0 * cutoff);

  std::vector<Phase> phases(static_cast<std::size_t>(out_unit));
  for (std::int64_t i = 0; i < out_unit; ++i) {
    const double at = static_cast<double>(i) / static_cast<double>(to);
    const auto first = static_cast<std::int64_t>(std::ceil((at - half_width) * from));
    const auto last = static_cast<std::int64_t>(std::floor((at + half_width) * from));
    Phase& phase = phases[static_cast<std::size_t>(i)];
    phase.first = first;
    for (std::int64_t j = first; j <= last; ++j) {
      const double delta = static_cast<double>(j) / static_cast<double>(from) - at;
      phase.weights.push_back(static_cast<float>(filter_at(delta, cutoff) / from));
    }
  }

  // Output instants up to the last input instant's end: ceil(count × to / from) of them.
  const std::int64_t span = static_cast<std::int64_t>(count) * out_unit;
  const std::int64_t outputs = (span + in_unit - 1) / in_unit;
  const auto input_count = static_cast<std::int64_t>(count);
  std::vector<float> out(static_cast<std::size_t>(outputs));
  for (std::int64_t n = 0; n < outputs; ++n) {
    const Phase& phase = phases[static_cast<std::size_t>(n % out_unit)];
    const std::int64_t first = phase.first + (n / out_unit) * in_unit;
    const auto taps = static_cast<std::int64_t>(phase.weights.size());
    float sum = 0.0f;
    if (first >= 0 && first + taps <= input_count) {
      const float* in = samples + first;
      for (std::int64_t k = 0; k < taps; ++k) sum += in[k] * phase.weights[k];
    } else {
      // Near either end: what lies outside the utterance is silence.
      const std::int64_t from_tap = std::max<std::int64_t>(0, -first);
      const std::int64_t to_tap = std::min(taps, input_count - first);
      for (std::int64_t k = from_tap; k < to_tap; ++k) sum += samples[first + k] * phase.weights[k];
    }
    out[static_cast<std::size_t>(n)] = sum;
  }
  return out;
}

}  // namespace kelo::sherpa_server
