// Speech flags and the trim over a scripted model, where every edge is exact: chunking at both
// rates, the padded last chunk, the threshold, the margins at the ends, and a missing detector.
#include "dictation/vad/speech_chunks.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/scripted_detector.h"

namespace kelo::dictation {
namespace {

using testing::DetectorRecord;
using testing::scripted_detectors;

// Ordered comparisons with NaN are false, so a score that is not a number can't pass a
// greater-than test against the threshold.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// `speech` chunk indexes get 0.9, every other chunk 0.1.
std::vector<float> script_with(std::size_t chunks, std::vector<std::size_t> speech) {
  std::vector<float> script(chunks, 0.1f);
  // Indexing is unchecked, so each speech index must be below `chunks`.
  for (auto i : speech) script[i] = 0.9f;
  return script;
}

TEST(SpeechChunks, FlagsAndTrimFollowTheScriptAtEveryEdge) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint32_t rate;
    std::vector<float> script;
    // Left empty where the list would be too long to write out; the comparison below is then
    // skipped, and the flag count and `kept` carry the case.
    std::vector<bool> flags;
    // Half-open sample range: first kept sample, then one past the last.
    std::pair<std::size_t, std::size_t> kept;
  };
  // The kept range runs from the start of the first speech chunk minus the margin to the end of
  // the last one plus the margin, held within the recording. Speech in chunk 100 gives 100 * 512 -
  // 5600 = 45600 and 101 * 512 + 5600 = 57312. With 1000 samples and speech in chunk 1, 512 - 5600
  // is held at 0 and 1024 + 5600 at 1000.
  const Case cases[] = {
      {"empty", 0, 16000, {}, {}, {0, 0}},
      {"no speech keeps everything",
       2048,
       16000,
       {0.1f, 0.2f, 0.3f, 0.0f},
       {false, false, false, false},
       {0, 2048}},
      {"partial last chunk", 1000, 16000, {0.1f, 0.9f}, {false, true}, {0, 1000}},
      {"speech in chunk 100 of 200", 200 * 512, 16000, script_with(200, {100}), {}, {45600, 57312}},
      {"speech in chunk 0", 200 * 512, 16000, script_with(200, {0}), {}, {0, 512 + 5600}},
      {"speech in the last, partial chunk",
       100 * 512 + 100,
       16000,
       script_with(101, {100}),
       {},
       {100 * 512 - 5600, 100 * 512 + 100}},
      {"silence between stretches stays",
       300 * 512,
       16000,
       script_with(300, {50, 250}),
       {},
       {50 * 512 - 5600, 251 * 512 + 5600}},
      {"exactly the threshold and not a number are silence",
       3 * 512,
       16000,
       {0.4f, kNaN, 0.41f},
       {false, false, true},
       {0, 3 * 512}},
      {"8 kHz: 256-sample chunks, 2800-sample margin",
       100 * 256,
       8000,
       script_with(100, {50}),
       {},
       {50 * 256 - 2800, 51 * 256 + 2800}},
  };
  for (const auto& c : cases) {
    auto record = std::make_shared<DetectorRecord>();
    SpeechChunkOptions options;
    options.detector = scripted_detectors(c.script, record);
    std::vector<float> samples(c.samples);
    // A ramp rather than a constant, so the first kept sample shows where the cut fell: 45600 % 97
    // is 10, while an uncut copy would begin with 0.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97;
    const auto flags = detect_speech_chunks(samples, c.rate, options);
    ASSERT_TRUE(flags.has_value()) << c.name;
    const std::size_t chunk = c.rate == 8000 ? 256 : 512;
    // Rounds up, so a partial chunk gets a flag too: (1000 + 511) / 512 is 2, and no samples give
    // 0.
    EXPECT_EQ(flags->size(), (c.samples + chunk - 1) / chunk) << c.name;
    if (!c.flags.empty()) {
      EXPECT_EQ(*flags, c.flags) << c.name;
    }
    EXPECT_EQ(speech_range(samples.size(), c.rate, *flags, options), c.kept) << c.name;
    const auto kept = trim_to_speech(samples, c.rate, *flags, options);
    ASSERT_EQ(kept.size(), c.kept.second - c.kept.first) << c.name;
    if (!kept.empty()) {
      EXPECT_EQ(kept.front(), samples[c.kept.first]) << c.name;
    }
    EXPECT_EQ(has_speech(samples, c.rate, options),
              std::find(flags->begin(), flags->end(), true) != flags->end())
        << c.name;
    // detect_speech_chunks and has_speech each build one, even for an empty recording;
    // speech_range and trim_to_speech work from the flags they are given and must build none.
    ASSERT_EQ(record->built.size(), 2u) << c.name << ": one fresh detector per call";
    EXPECT_EQ(record->built[0], (std::pair<std::uint32_t, std::size_t>{c.rate, chunk})) << c.name;
  }
}

TEST(SpeechChunks, TheLastPartialChunkIsPaddedWithZerosAndOtherRatesAsk512) {
  auto record = std::make_shared<DetectorRecord>();
  SpeechChunkOptions options;
  options.detector = scripted_detectors({}, record);
  const std::vector<float> samples(1000, 0.5f);
  ASSERT_EQ(detect_speech_chunks(samples, 16000, options)->size(), 2u);
  ASSERT_EQ(record->frames.size(), 2u);
  // Chunk 1 holds the remaining 1000 - 512 = 488 samples, so index 487 is the last real one and
  // 488 to 511 are padding.
  const auto& last = record->frames[1];
  EXPECT_EQ(last[487], 0.5f);
  EXPECT_EQ(last[488], 0.0f);
  EXPECT_EQ(last[511], 0.0f);
  (void)detect_speech_chunks(samples, 44100, options);
  EXPECT_EQ(record->built.back(), (std::pair<std::uint32_t, std::size_t>{44100, 512}));
}

TEST(SpeechChunks, AMissingDetectorCountsAsSpeechAndSaysSoOnStandardError) {
  std::string stderr_text;
  SpeechChunkOptions options;
  options.write_stderr = [&](std::string_view line) { stderr_text += line; };
  options.detector = scripted_detectors({}, nullptr, "Failed to load ONNX Runtime: gone");
  const std::vector<float> silence(4096, 0.0f);
  // No value means the detector failed, which callers can tell apart from flags that are all
  // false.
  EXPECT_FALSE(detect_speech_chunks(silence, 16000, options).has_value());
  EXPECT_TRUE(has_speech(silence, 8000, options));
  // The text gathers over both calls above, so the exact match also shows that
  // detect_speech_chunks writes nothing itself and leaves the report to its caller.
  EXPECT_EQ(stderr_text,
            "Kelo Dev Log ERROR: Failed to build VAD in has_speech (sample_rate=8000)\n");
  // A model that fails part-way is no more trusted than a missing one.
  options.detector = scripted_detectors({0.1f, 0.1f}, nullptr, {}, 3);
  // At 16 kHz the 4096 samples make 8 chunks; flags gathered before the failure are dropped, not
  // returned as a shorter list.
  EXPECT_FALSE(detect_speech_chunks(silence, 16000, options).has_value());
  EXPECT_TRUE(has_speech(silence, 16000, options));
}

}  // namespace
}  // namespace kelo::dictation
