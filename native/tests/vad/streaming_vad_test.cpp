// The streaming detector: windows, hangover and events against a scripted model, where every edge
// is exact, and the real model on spoken audio fed in microphone-sized pieces.
#include "vad/streaming_vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/scripted_detector.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"

namespace kelo::vad {
namespace {

using testing::DetectorRecord;
using testing::scripted_detectors;

StreamingVad scripted(std::vector<float> script, std::shared_ptr<DetectorRecord> record = nullptr,
                      std::optional<std::size_t> fail_at = {}) {
  StreamingVadOptions options;
  options.detector = scripted_detectors(std::move(script), std::move(record), {}, fail_at);
  auto vad = new_streaming_vad(std::move(options));
  if (!vad.ok()) throw std::runtime_error(vad.error());
  return std::move(*vad);
}

std::vector<float> samples(std::size_t n, float value = 0.1f) {
  return std::vector<float>(n, value);
}

TEST(StreamingVad, IsBuiltAt16kHzWith512SampleWindowsAndA14WindowHangover) {
  auto record = std::make_shared<DetectorRecord>();
  auto vad = scripted({}, record);
  ASSERT_EQ(record->built.size(), 1u);
  EXPECT_EQ(record->built[0], (std::pair<std::uint32_t, std::size_t>{16000, 512}));
  EXPECT_EQ(vad.hangover_chunks(), 14u);
  EXPECT_FALSE(vad.speaking());
  EXPECT_EQ(vad.silent_chunks(), 0u);

  StreamingVadOptions failing;
  failing.detector = scripted_detectors({}, nullptr, "no such model");
  EXPECT_EQ(new_streaming_vad(std::move(failing)).error(),
            "Failed to initialize streaming VAD: no such model");
}

TEST(StreamingVad, WindowsWaitUntilWholeAndOddSamplesCountAsSilence) {
  auto record = std::make_shared<DetectorRecord>();
  auto vad = scripted({0.9f}, record);
  EXPECT_FALSE(push_streaming_vad_samples(vad, samples(300), 0.4f));
  EXPECT_TRUE(record->frames.empty());
  EXPECT_EQ(vad.pending_samples(), 300u);
  auto second = samples(300);
  second[0] = std::numeric_limits<float>::quiet_NaN();
  second[1] = std::numeric_limits<float>::infinity();
  second[2] = -std::numeric_limits<float>::infinity();
  EXPECT_TRUE(push_streaming_vad_samples(vad, second, 0.4f));
  ASSERT_EQ(record->frames.size(), 1u);
  EXPECT_EQ(vad.pending_samples(), 88u);
  const auto& frame = record->frames[0];
  EXPECT_EQ(frame[299], 0.1f);
  EXPECT_EQ(frame[300], 0.0f);
  EXPECT_EQ(frame[301], 0.0f);
  EXPECT_EQ(frame[302], 0.0f);
  EXPECT_EQ(frame[303], 0.1f);
  // Three windows' worth in one call: each judged, 88 + 1536 - 1536 left.
  EXPECT_FALSE(push_streaming_vad_samples(vad, samples(1536), 0.4f));
  EXPECT_EQ(record->frames.size(), 4u);
  EXPECT_EQ(vad.pending_samples(), 88u);
}

// One window per call, each with the scripted probability; what the call answers and the state
// after it.
TEST(StreamingVad, SpeakingFollowsTheThresholdAndTheHangover) {
  struct Step {
    float p;
    bool answer, speaking;
    std::uint32_t silent;
  };
  struct Case {
    const char* name;
    float threshold;
    std::vector<Step> steps;
  };
  std::vector<Step> hangover = {{0.9f, true, true, 0}};
  for (std::uint32_t i = 1; i <= 13; ++i) hangover.push_back({0.1f, false, true, i});
  hangover.push_back({0.1f, false, false, 0});  // the 14th ends the stretch
  hangover.push_back({0.1f, false, false, 0});  // silence outside speech counts nothing
  std::vector<Step> interrupted = {{0.9f, true, true, 0}};
  for (std::uint32_t i = 1; i <= 13; ++i) interrupted.push_back({0.2f, false, true, i});
  interrupted.push_back({0.5f, true, true, 0});  // speech again restarts the count
  interrupted.push_back({0.2f, false, true, 1});
  const Case cases[] = {
      {"hangover", 0.4f, hangover},
      {"interrupted", 0.4f, interrupted},
      {"strictly above", 0.4f, {{0.4f, false, false, 0}, {0.40001f, true, true, 0}}},
      {"not a number",
       0.4f,
       {{std::numeric_limits<float>::quiet_NaN(), false, false, 0}, {1.0f, true, true, 0}}},
      {"meter threshold", 0.25f, {{0.3f, true, true, 0}, {0.25f, false, true, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<float> script;
    for (const auto& s : c.steps) script.push_back(s.p);
    auto vad = scripted(script);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(vad.push_samples(samples(512), c.threshold), s.answer) << c.name << " step " << i;
      EXPECT_EQ(vad.speaking(), s.speaking) << c.name << " step " << i;
      EXPECT_EQ(vad.silent_chunks(), s.silent) << c.name << " step " << i;
    }
  }
}

TEST(StreamingVad, ChunkEventsMarkSpeechWindowsAndTheEndOfSpeechWithinTheChunk) {
  std::vector<float> script = {0.1f, 0.9f, 0.8f};
  for (int i = 0; i < 14; ++i) script.push_back(0.1f);
  auto vad = scripted(script);
  // 100 samples wait first, so the first window ends 412 samples into the next chunk.
  ASSERT_TRUE(vad.push_chunk(samples(100), 0.4f)->empty());
  auto events = vad.push_chunk(samples(1600), 0.4f);
  ASSERT_TRUE(events.ok());
  // Windows end at 412 (0.1), 924 (0.9), 1436 (0.8); 164 samples wait.
  EXPECT_EQ(*events, (std::vector<VadEvent>{{924, false}, {1436, false}}));
  EXPECT_EQ(vad.pending_samples(), 164u);
  // 14 silent windows: the last one ends the speech, at 14 × 512 − 164 = 7004.
  events = vad.push_chunk(samples(14 * 512), 0.4f);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, (std::vector<VadEvent>{{7004, true}}));
  EXPECT_FALSE(vad.speaking());
  // An empty chunk judges nothing.
  EXPECT_TRUE(vad.push_chunk({}, 0.4f)->empty());
}

TEST(StreamingVad, TheTailIsPaddedToAWindowAndAFailedRunIsReported) {
  auto record = std::make_shared<DetectorRecord>();
  auto vad = scripted({0.1f, 0.7f}, record);
  EXPECT_FALSE(*vad.tail_has_speech(0.4f));  // nothing waits: nothing is run
  EXPECT_TRUE(record->frames.empty());
  (void)vad.push_samples(samples(600, 0.5f), 0.4f);
  EXPECT_TRUE(*vad.tail_has_speech(0.4f));
  ASSERT_EQ(record->frames.size(), 2u);
  const auto& tail = record->frames[1];
  EXPECT_EQ(tail[87], 0.5f);
  EXPECT_EQ(tail[88], 0.0f);
  EXPECT_EQ(tail[511], 0.0f);
  EXPECT_EQ(vad.pending_samples(), 0u);

  // One window judged on its own goes through the same model state (the script's third value).
  EXPECT_EQ(*streaming_vad_probability(vad, samples(512)), 0.0f);
  EXPECT_EQ(record->frames.size(), 3u);

  // reset: the model's state, the pending samples and the speaking state all start over.
  (void)vad.push_samples(samples(100), 0.4f);
  vad.reset();
  EXPECT_EQ(record->resets, 1u);
  EXPECT_EQ(vad.pending_samples(), 0u);
  EXPECT_FALSE(vad.speaking());

  // A run that fails: the events call says so; the meter's call counts the window as silence.
  auto failing = scripted({0.9f, 0.9f}, nullptr, 1);
  auto events = failing.push_chunk(samples(1024), 0.4f);
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error(), "scripted run failure");
  auto meter = scripted({0.9f, 0.9f}, nullptr, 0);
  EXPECT_FALSE(meter.push_samples(samples(512), 0.4f));
  EXPECT_TRUE(meter.push_samples(samples(512), 0.4f));
}

TEST(StreamingVad, TheModelFindsSpokenSpeechFedInTenMillisecondPieces) {
  testing::TempDir dir;
  // One second of silence, the sentence, two seconds of silence.
  const auto audio = testing::wav_floats(testing::make_speech_wav(
      dir.path(), "speech", "Testing one two three, the detector hears me.", 1.0, 2.0));
  auto vad = new_streaming_vad();
  ASSERT_TRUE(vad.ok()) << vad.error();
  std::vector<std::uint64_t> speech_at, ends_at;
  for (std::size_t at = 0; at < audio.size(); at += 160) {
    const std::size_t n = std::min<std::size_t>(160, audio.size() - at);
    auto events = vad->push_chunk(std::span<const float>(audio.data() + at, n), 0.4f);
    ASSERT_TRUE(events.ok()) << events.error();
    for (const auto& e : *events) (e.ends_speech ? ends_at : speech_at).push_back(at + e.offset);
  }
  ASSERT_FALSE(speech_at.empty());
  ASSERT_EQ(ends_at.size(), 1u) << "one stretch of speech";
  const std::size_t speech_end = audio.size() - 2 * 16000;
  EXPECT_GE(speech_at.front(), 16000u - 1024);  // not before the sentence
  EXPECT_LE(speech_at.front(), 16000u + 8000);  // and early in it
  EXPECT_LE(speech_at.back(), speech_end + 4096);
  // The end comes 14 windows after the last speech window, inside the trailing silence.
  EXPECT_EQ(ends_at.front(), speech_at.back() + 14 * 512);
  EXPECT_LT(ends_at.front(), audio.size());
  EXPECT_FALSE(vad->speaking());
}

}  // namespace
}  // namespace kelo::vad
