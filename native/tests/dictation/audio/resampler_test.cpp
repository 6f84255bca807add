/*
 * Holds the streaming conversion of interleaved float audio to 16 kHz mono to exact expected
 * outputs. A slow scalar model computes what a given input must become, and the resampler under
 * test gets the same input cut into pieces of many sizes; the two results must agree float for
 * float. The order of calls is the same throughout: create the resampler, feed it as often as
 * needed while it appends to one output vector, then flush it for samples still owed at the end.
 * Further tests pin single rates, input cleaning and errors with values worked out by hand.
 */
#include "dictation/audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace kelo::dictation {
namespace {

// The conversion written the plain way, one frame at a time with a circular history, to hold the
// blocked, vectorised resampler to the very same floats.
std::vector<float> reference_resample(const std::vector<float>& input, std::uint16_t channels,
                                      std::uint32_t rate) {
  // Only a rate above 16000 needs the low-pass filter; at or below it the single tap 1.0 stays and
  // frames go on unfiltered.
  const bool filtered = rate > 16000;
  std::vector<float> taps = {1.0f};
  if (filtered) {
    taps.assign(63, 0.0f);
    // Cutoff in cycles per input sample, 6% below half the output rate: at 48000 it is 16000 /
    // 96000 × 0.94 ≈ 0.1567, or 7520 Hz.
    const double fc = (16000.0 / (2.0 * rate)) * 0.94;
    for (int i = 0; i < 63; ++i) {
      // Tap 31 is the centre, where n is 0 and the sine quotient would be 0/0, so its limit 2 × fc
      // is used instead.
      const double n = i - 31.0;
      const double h = std::abs(n) < 1e-12
                           ? 2.0 * fc
                           : std::sin(2.0 * std::numbers::pi * fc * n) / (std::numbers::pi * n);
      // Blackman window: about 0 at both ends (0.42 - 0.5 + 0.08) and 1 at tap 31 (0.42 + 0.5 +
      // 0.08).
      const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 62.0) +
                       0.08 * std::cos(4.0 * std::numbers::pi * i / 62.0);
      taps[i] = static_cast<float>(w * h);
    }
    // Summed in float and in tap order, because another precision or order can round differently
    // and the comparison with the resampler is exact.
    float sum = 0.0f;
    for (float t : taps) sum += t;
    if (std::abs(sum) > 1.1920929e-7f) {
      for (float& t : taps) t /= sum;
    }
  }
  std::vector<float> history(taps.size(), 0.0f);
  std::size_t index = 0;
  const double step = rate / 16000.0;
  // Place of the next output, counted in input frames; it grows by step, 3.0 at 48000 and 0.5 at
  // 8000.
  double position = 0.0;
  bool has_previous = false;
  double previous_index = 0.0;
  float previous_value = 0.0f;
  std::uint64_t frames = 0;
  std::vector<float> frame;
  std::vector<float> out;
  const double eps = std::ldexp(1.0, -52);
  for (float x : input) {
    // The finite test comes first: clamp alone would let NaN through and turn an infinity into ±1
    // instead of 0.
    x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
    frame.push_back(x);
    if (frame.size() < channels) continue;
    // Negative zero is the neutral start for float addition: a frame of only -0.0 keeps its sign,
    // which a start of +0.0 would lose.
    float sum = -0.0f;
    for (float v : frame) sum += v;
    float m = sum / static_cast<float>(channels);
    frame.clear();
    if (filtered) {
      history[index] = m;
      float y = 0.0f;
      // Tap 0 meets the newest frame and higher taps older ones. Adding 63 before subtracting j
      // keeps the unsigned index from wrapping: index 2 with j 5 reads slot 60.
      for (std::size_t j = 0; j < 63; ++j) y += taps[j] * history[(index + 63 - j) % 63];
      index = (index + 1) % 63;
      m = y;
    }
    const double k = static_cast<double>(frames);
    // The first frame has no left neighbour to interpolate from, so it is emitted as it is.
    if (!has_previous) {
      if (position <= k + eps) {
        out.push_back(m);
        position += step;
      }
    } else {
      // One frame can release several outputs or none: at 8000 frame 1 releases positions 0.5 and
      // 1.0, while at 48000 two frames of three release nothing.
      while (position <= k + eps) {
        const auto t = static_cast<float>(
            std::clamp((position - previous_index) / (k - previous_index), 0.0, 1.0));
        // At t == 1 the formula could round to a neighbour of m, so m is taken directly.
        out.push_back(t == 1.0f ? m : t * (m - previous_value) + previous_value);
        position += step;
      }
    }
    has_previous = true;
    previous_index = k;
    previous_value = m;
    ++frames;
  }
  if (has_previous) {
    // Positions after the last frame but still inside the input's length repeat the last value:
    // three frames at 8000 leave position 2.5 to fill.
    while (position < static_cast<double>(frames) - eps) {
      out.push_back(previous_value);
      position += step;
    }
  }
  return out;
}

// The default amplitude goes beyond ±1 so that clamping is exercised too. The same seed gives the
// same samples, which lets a test call this twice for one input.
std::vector<float> noise(std::size_t count, unsigned seed, float amplitude = 1.2f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(count);
  for (float& v : out) v = dist(rng);
  return out;
}

// Cycles through sizes until the input is used up, so pieces may end in the middle of a frame and
// the resampler has to carry the rest over. Sizes must hold at least one entry and no zeros only,
// or the loop would not end.
std::vector<float> resample_in_pieces(const std::vector<float>& input, std::uint16_t channels,
                                      std::uint32_t rate, const std::vector<std::size_t>& sizes) {
  auto resampler = new_resampler(channels, rate);
  EXPECT_TRUE(resampler.ok());
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], input.size() - at);
    resample_to_16k(*resampler, std::span<const float>(input.data() + at, n), out);
    at += n;
  }
  flush_resampler(*resampler, out);
  return out;
}

TEST(Resampler, MatchesTheFrameByFrameConversionForEveryRateAndSplit) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
  };
  const Case cases[] = {{1, 16000}, {2, 48000}, {1, 44100}, {2, 44100}, {1, 8000},
                        {3, 22050}, {1, 96000}, {6, 48000}, {1, 11025}, {2, 32000}};
  // The first split is larger than the longest input (384001 values), so it feeds everything in
  // one call; the others cut frames and blocks at uneven places.
  const std::vector<std::vector<std::size_t>> splits = {{1 << 20},      {1},       {3},
                                                        {7, 1, 513, 2}, {480 * 2}, {1023, 64}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    // A little over 1.3 s, with a trailing incomplete frame for several channel counts.
    const auto input = noise(static_cast<std::size_t>(c.rate) * c.channels * 4 / 3 + 1, seed++);
    const auto expected = reference_resample(input, c.channels, c.rate);
    for (const auto& split : splits) {
      const auto got = resample_in_pieces(input, c.channels, c.rate, split);
      ASSERT_EQ(got.size(), expected.size()) << c.rate << " Hz x" << c.channels;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i])
            << c.rate << " Hz x" << c.channels << " sample " << i << " split " << split.front();
      }
    }
  }
}

TEST(Resampler, SixteenKilohertzMonoPassesThroughSampleForSample) {
  auto r = new_resampler(1, 16000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->taps(), std::vector<float>{1.0f});
  EXPECT_EQ(r->step(), 1.0);
  const std::vector<float> input = {0.0f, 0.5f, -0.25f, 1.0f, -1.0f, 0.125f};
  std::vector<float> out;
  resample_to_16k(*r, input, out);
  flush_resampler(*r, out);
  EXPECT_EQ(out, input);
}

TEST(Resampler, FortyEightKilohertzTakesEveryThirdFilteredFrame) {
  auto r = new_resampler(1, 48000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->step(), 3.0);
  ASSERT_EQ(r->taps().size(), 63u);
  float sum = 0.0f;
  for (float t : r->taps()) sum += t;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);  // unit gain at 0 Hz

  // A constant input rises over the first 63 frames, then stays at the constant.
  std::vector<float> input(480, 0.5f);
  std::vector<float> out;
  resample_to_16k(*r, input, out);
  flush_resampler(*r, out);
  ASSERT_EQ(out.size(), 160u);  // 16 outputs per 48 inputs
  // At frame 0 only the tiny outermost tap meets a nonzero sample.
  EXPECT_LT(out[0], 0.05f);
  EXPECT_LT(out[5], out[15]);
  // Output 21 is the filter at frame 63, the first output whose 63-frame history holds no initial
  // zeros.
  for (std::size_t i = 21; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.5f, 1e-5f);

  // Frames 0, 3, 6, … exactly: the k-th output is the filter's value at frame 3k.
  const auto filtered = reference_resample(noise(300, 9), 1, 48000);
  std::vector<float> direct;
  auto r2 = new_resampler(1, 48000);
  resample_to_16k(*r2, noise(300, 9), direct);
  // No flush is needed: 300 frames give positions 0 to 297, and the next one, 300, lies past the
  // end.
  EXPECT_EQ(direct.size(), 100u);
  EXPECT_EQ(direct, std::vector<float>(filtered.begin(), filtered.begin() + 100));
}

TEST(Resampler, FortyFourKilohertzInterpolatesBetweenFrames) {
  auto r = new_resampler(1, 44100);
  ASSERT_TRUE(r.ok());
  EXPECT_DOUBLE_EQ(r->step(), 2.75625);
  // A ramp passes the linear-phase filter delayed by 31 frames, so output i, taken between frames
  // at position i × 2.75625, reads the ramp there.
  const float slope = 1e-5f;
  // The ramp peaks near 0.441, so clamping never bends it.
  std::vector<float> ramp(44100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = slope * static_cast<float>(i);
  std::vector<float> out;
  resample_to_16k(*r, ramp, out);
  flush_resampler(*r, out);
  // One second in, 16000 out; the position sums 2.75625 step by step, so the last one may
  // land a hair before the end and be owed by the flush.
  EXPECT_GE(out.size(), 16000u);
  EXPECT_LE(out.size(), 16001u);
  // Starts well after the filter has filled and stops before the tail. For i = 100 the position is
  // 275.625, so the expected value is 244.625 × 1e-5.
  for (std::size_t i = 100; i < 15900; i += 97) {
    const double position = static_cast<double>(i) * 2.75625;
    EXPECT_NEAR(out[i], slope * (position - 31.0), 2e-6) << i;
  }
}

TEST(Resampler, EightKilohertzDoublesWithMidpointsAndAFlushedTail) {
  auto r = new_resampler(1, 8000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->step(), 0.5);
  std::vector<float> out;
  // Positions 0, 0.5, 1, 1.5 and 2 are released by the three frames; 2.5 waits for a fourth frame,
  // so only the flush emits it, as a repeat of -0.5.
  resample_to_16k(*r, std::vector<float>{0.0f, 0.5f, -0.5f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.0f, -0.5f}));
  flush_resampler(*r, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.0f, -0.5f, -0.5f}));
}

TEST(Resampler, CleansMixesAndDropsAnIncompleteFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> input;
    std::uint16_t channels;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {{0.3f, -0.3f, 0.7f, -0.7f}, 2, {0.0f, 0.0f}},          // opposite phases cancel
      {{nan, inf, -inf, 0.5f}, 1, {0.0f, 0.0f, 0.0f, 0.5f}},  // not finite counts as 0
      {{2.0f, -3.0f, 1.0f}, 1, {1.0f, -1.0f, 1.0f}},          // beyond ±1 counts as ±1
      {{2.0f, 0.0f}, 2, {0.5f}},                              // clamped before mixing
      {{0.5f, 0.5f, 0.25f}, 2, {0.5f}},                       // trailing value adds nothing
  };
  for (const auto& c : cases) {
    // At 16000 there is neither filter nor interpolation, so the outputs are the bare channel
    // means.
    auto out = resample_buffer_to_16k(c.input, c.channels, 16000);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(Resampler, RejectsZeroChannelsBeforeAZeroRate) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    const char* error;
  };
  // The case with both values zero fixes the order of the checks: the channel error wins.
  const Case cases[] = {{0, 16000, "Audio input reported zero channels"},
                        {0, 0, "Audio input reported zero channels"},
                        {1, 0, "Audio input reported a zero sample rate"}};
  for (const auto& c : cases) {
    auto r = new_resampler(c.channels, c.rate);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    auto whole = resample_buffer_to_16k(std::vector<float>{0.1f}, c.channels, c.rate);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error(), c.error);
  }
  // Nothing to convert: no check, no output.
  auto empty = resample_buffer_to_16k({}, 0, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kelo::dictation
