// The speech detection the recorder makes while it writes a recording, against the gate's own pass
// over the finished file: on the same recordings (espeak-ng speech with pauses, silence, noise, a
// recording stopped in the middle of a frame) both give the same decision and the same trimmed
// file, byte for byte, and the gate judges nothing itself when the recorder's detection covers the
// file. A detection that does not cover the file (other samples, fewer, none) is not used.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "dictation/audio/recording_file.h"
#include "dictation/audio/recording_speech.h"
#include "dictation/vad/vad_gate.h"
#include "support/log_capture.h"
#include "support/scripted_detector.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"
#include "vad/silero_model.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The built-in model's detectors, counting the frames they judge.
class CountingDetector final : public vad::FrameDetector {
 public:
  // Takes ownership of `inner` but only refers to `frames`: the counter belongs to the test and
  // must outlive every detector built on it.
  CountingDetector(std::unique_ptr<vad::FrameDetector> inner, std::atomic<std::size_t>& frames)
      : inner_(std::move(inner)), frames_(frames) {}
  std::uint32_t sample_rate() const noexcept override { return inner_->sample_rate(); }
  std::size_t frame_samples() const noexcept override { return inner_->frame_samples(); }
  util::Result<float> probability(std::span<const float> frame) override {
    // Counted before the model is asked, so a frame whose judging fails is counted too.
    ++frames_;
    return inner_->probability(frame);
  }
  // The count stays as it is on a reset, so it adds up over all passes and all detectors that
  // share the counter.
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<vad::FrameDetector> inner_;
  std::atomic<std::size_t>& frames_;
};

// The factory holds the counter by reference, and so does each detector it makes. In the tests the
// counter is declared before the options that store the factory, so it is destroyed after them.
vad::DetectorFactory counting_silero(std::atomic<std::size_t>& frames) {
  return [&frames](std::uint32_t rate,
                   std::size_t frame) -> util::Result<std::unique_ptr<vad::FrameDetector>> {
    auto inner = vad::silero_detector_factory()(rate, frame);
    if (!inner) return util::fail(inner.error());
    return std::unique_ptr<vad::FrameDetector>(
        std::make_unique<CountingDetector>(std::move(*inner), frames));
  };
}

// Tests of the handover from recorder to gate. `record` leaves a published file and, if its
// detector worked, a detection stored under that path; a test then runs the gate on the file or
// takes the detection itself.
class RecorderDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::test_log_folder();
    // A model that does not load ends the test here with its own error, instead of showing up
    // later as recordings without a detection.
    auto model = vad::shared_silero_model();
    ASSERT_TRUE(model.ok()) << model.error();
  }

  // Writes `samples` as the recorder does: in buffers of uneven sizes, judged as they are written
  // by `detector`, then published.
  fs::path record(const std::string& name, const std::vector<float>& samples,
                  const vad::DetectorFactory& detector = vad::loaded_silero_detector_factory()) {
    const fs::path path = dir_ / (name + ".wav");
    auto wav = create_pending_wav(path, detector);
    EXPECT_TRUE(wav.ok()) << wav.error();
    RecorderShared shared(false);
    // One round of these sizes is 4198 samples, which is 8 frames of 512 and 102 samples over. So
    // buffers and frames drift apart from round to round, and frames have to be put together
    // across buffer ends.
    static constexpr std::size_t kBuffers[] = {160, 441, 1000, 37, 512, 2048};
    std::size_t at = 0;
    for (std::size_t i = 0; at < samples.size(); ++i) {
      const std::size_t n = std::min(kBuffers[i % std::size(kBuffers)], samples.size() - at);
      // A copy of its own for each buffer, because the writer takes the buffer by move while
      // `samples` is still needed for the next ones.
      std::vector<float> buffer(samples.begin() + static_cast<long>(at),
                                samples.begin() + static_cast<long>(at + n));
      EXPECT_TRUE(write_processed_samples(std::move(buffer), shared, nullptr, *wav).ok());
      at += n;
    }
    EXPECT_TRUE(publish_recorded_wav(std::move(*wav)).ok());
    return path;
  }

  // sox takes the last path as its output and joins the others in the order given.
  fs::path concatenated(const std::string& name, const std::vector<fs::path>& parts) {
    std::vector<std::string> argv{"sox"};
    for (const auto& part : parts) argv.push_back(part.string());
    const fs::path out = dir_ / (name + ".wav");
    argv.push_back(out.string());
    testing::run_tool(argv);
    return out;
  }

  TempDir dir_;
};

// Each case exists twice with the same bytes: the recorded file, which has a detection stored
// under its path, and a copy, which has none. Gating both and comparing decision, bytes and judged
// frames shows whether the stored detection can stand in for the gate's own pass.
TEST_F(RecorderDetection, TheGateDecidesAndTrimsAsItsOwnPassDoesWithoutJudgingAgain) {
  const auto first = testing::make_speech_wav(dir_.path(), "first",
                                              "Please move the meeting to Thursday.", 0.8, 1.2);
  const auto second =
      testing::make_speech_wav(dir_.path(), "second", "And bring the latest figures.", 0.0, 1.5);
  auto cut = testing::wav_floats(
      testing::make_speech_wav(dir_.path(), "cut", "This sentence is cut off", 0.6, 0.0));
  // Rounds down to whole frames, then takes off 212 of the last one, as 512 - 212 = 300. With
  // 20000 samples: 20000 - 32 - 212 = 19756, which is 38 frames and 300 samples.
  cut.resize(cut.size() - cut.size() % 512 - 212);  // stopped 300 samples into a frame
  ASSERT_NE(cut.size() % 512, 0u);
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::optional<bool> speech;  // none: the model may go either way
  };
  const Case cases[] = {
      {"speech with pauses", testing::wav_floats(concatenated("pauses", {first, second})), true},
      {"silence", testing::wav_floats(testing::make_noise_wav(dir_.path(), "silence", 3.0, 0.0)),
       false},
      {"low noise", testing::wav_floats(testing::make_noise_wav(dir_.path(), "low", 3.0, 0.01)),
       false},
      {"loud noise", testing::wav_floats(testing::make_noise_wav(dir_.path(), "loud", 2.0, 0.3)),
       std::nullopt},
      {"stopped mid-frame", cut, true},
      {"one partial frame of silence", std::vector<float>(cut.begin(), cut.begin() + 300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path recorded = record(c.name, c.samples);
    // The same file under another name: no detection was left for it, so the gate judges it.
    const fs::path judged = dir_ / (std::string(c.name) + ".judged.wav");
    // Copy and read before the gate runs: it rewrites a file with speech in place, and a later
    // copy would already be trimmed.
    fs::copy_file(recorded, judged);
    const std::string original = read_file(recorded);

    // One counter for each run, so that the frames of the copy cannot hide frames judged for the
    // recorded file.
    std::atomic<std::size_t> frames_recorded{0}, frames_judged{0};
    VadGateOptions with_recorded, on_its_own;
    with_recorded.chunks.detector = counting_silero(frames_recorded);
    on_its_own.chunks.detector = counting_silero(frames_judged);
    auto a = gate_and_trim_wav_file(recorded, "#session-1", with_recorded);
    auto b = gate_and_trim_wav_file(judged, "#session-1", on_its_own);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    // For loud noise only the agreement of the two runs below is checked.
    if (c.speech) {
      EXPECT_EQ(*a, *c.speech);
    }
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(read_file(recorded), read_file(judged)) << "the trimmed files differ";
    if (*a) {
      EXPECT_NE(read_file(recorded), original) << "the recording was not rewritten";
    } else {
      EXPECT_EQ(read_file(recorded), original) << "a file without speech is kept";
    }
    EXPECT_EQ(frames_recorded.load(), 0u) << "the gate judged the recorded file again";
    // Rounded up, because a partial last frame is judged as well: 300 samples give (300 + 511) /
    // 512 = 1 frame.
    EXPECT_EQ(frames_judged.load(), (c.samples.size() + 511) / 512);
  }
}

TEST_F(RecorderDetection, ADetectionThatDoesNotCoverTheFileIsNotUsed) {
  const auto speech = testing::wav_floats(
      testing::make_speech_wav(dir_.path(), "speech", "Type this into my editor.", 0.5, 0.5));
  const std::size_t length = speech.size();
  struct Case {
    const char* name;
    // What happens to the published recording before the gate reads it.
    std::function<void(const fs::path&)> change;
    // Also tells whether the detection should be used: the untouched file is the only case with
    // speech.
    bool speech;  // what the file then holds
  };
  // The first case keeps the number of samples, so comparing lengths alone would accept the old
  // detection; the samples themselves have to be compared.
  const Case cases[] = {
      {"replaced by silence of the same length",
       [&](const fs::path& path) { testing::write_pcm16_wav(path, length); }, false},
      {"cut short to its silent start",
       [&](const fs::path& path) { testing::write_pcm16_wav(path, 4000); }, false},
      {"left as it was", [](const fs::path&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path every round: recording again brings back the whole speech and a new detection
    // before the next change.
    const fs::path path = record("changed", speech);
    c.change(path);
    std::atomic<std::size_t> frames{0};
    VadGateOptions options;
    options.chunks.detector = counting_silero(frames);
    auto gated = gate_and_trim_wav_file(path, "#session-1", options);
    ASSERT_TRUE(gated.ok()) << gated.error();
    EXPECT_EQ(*gated, c.speech);
    // No frame judged means that the recorder's detection was used; this must hold for the
    // untouched file and for no other.
    EXPECT_EQ(frames.load() == 0, c.speech) << "judged " << frames.load() << " frames";
  }

  // Switched off, or taken once already: the gate judges the file itself.
  for (const bool switched_off : {true, false}) {
    // In the first round a detection is there but the option forbids it; in the second the option
    // allows it but the test has already taken it.
    const fs::path path = record("again", speech);
    if (!switched_off) (void)take_recorded_speech(path);
    std::atomic<std::size_t> frames{0};
    VadGateOptions options;
    options.chunks.detector = counting_silero(frames);
    options.use_recorded_speech = !switched_off;
    auto gated = gate_and_trim_wav_file(path, "#session-1", options);
    ASSERT_TRUE(gated.ok()) << gated.error();
    EXPECT_TRUE(*gated);
    EXPECT_EQ(frames.load(), (speech.size() + 511) / 512);
  }
}

// Trouble with the detector must not harm the recording: `record` still expects every write and
// the publishing to succeed. Only the detection is absent afterwards.
TEST_F(RecorderDetection, NoDetectorOrAFailingOneLeavesTheJudgingToTheGate) {
  const auto speech = testing::wav_floats(
      testing::make_speech_wav(dir_.path(), "speech", "Hello there.", 0.3, 0.3));
  struct Case {
    const char* name;
    vad::DetectorFactory detector;
  };
  // The last detector breaks off after it has judged some frames; what it found up to there must
  // not be left as a detection of the file.
  const Case cases[] = {
      {"none", {}},
      {"cannot be built", testing::scripted_detectors({}, nullptr, "Failed to load ONNX Runtime")},
      {"fails on its third frame", testing::scripted_detectors({0.9f}, nullptr, {}, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = record(c.name, speech, c.detector);
    EXPECT_FALSE(take_recorded_speech(path).has_value());
  }
}

TEST(SampleDigest, IsTheSameHoweverTheSamplesAreSplitAndChangesWithAnySample) {
  std::vector<std::int16_t> samples(1031);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The subtraction wraps around in `size_t`, and the cast keeps the low 16 bits: i = 0 gives
    // -32768, i = 1 gives -24849. As 7919 is odd, no value repeats within these 1031 samples, so
    // each swap below really changes the data.
    samples[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
  }
  const std::uint64_t whole = digest_samples(samples);
  // Pieces that start the four-lane runs at every offset, and single samples.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                  std::size_t{160}, std::size_t{441}, std::size_t{1030}}) {
    SampleDigest digest;
    // 1031 is divisible by none of the pieces but 1, so the last `add` is mostly a short one:
    // pieces of 441 end with 149 samples, pieces of 1030 with a single one.
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      const std::size_t n = std::min(piece, samples.size() - at);
      digest.add(std::span<const std::int16_t>(samples.data() + at, n));
    }
    EXPECT_EQ(digest.value(), whole) << "pieces of " << piece;
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<std::int16_t>&)> change;
  };
  // Samples 8 and 12 fall in the same of the four lanes, 8 and 9 in different ones, so order must
  // count both within a lane and between lanes. The added zero checks that the length counts even
  // when the sample itself is 0.
  const Case cases[] = {
      {"one sample one step up", [](auto& s) { s[517] += 1; }},
      {"two samples of different lanes swapped", [](auto& s) { std::swap(s[8], s[9]); }},
      {"two samples of the same lane swapped", [](auto& s) { std::swap(s[8], s[12]); }},
      {"a zero sample more at the end", [](auto& s) { s.push_back(0); }},
      {"the last sample gone", [](auto& s) { s.pop_back(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    auto changed = samples;
    c.change(changed);
    EXPECT_NE(digest_samples(changed), whole) << c.name;
  }
}

// The gate calls `fault` with the name of each step of the rewrite, and the test lets one step
// fail at a time. Whichever it is, the decision stands, the recording keeps its bytes, no partial
// file stays behind and a warning is logged.
TEST_F(RecorderDetection, AFailedRewriteOfARecordedFileKeepsItAndIsLogged) {
  const auto speech = testing::wav_floats(
      testing::make_speech_wav(dir_.path(), "speech", "Keep this recording.", 1.0, 1.0));
  const char* steps[] = {"create", "write", "finalize", "replace"};
  int session = 20;
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const fs::path path = record(step, speech);
    const std::string original = read_file(path);
    VadGateOptions options;
    options.fault = [&](std::string_view at) -> util::Status {
      if (at == step) return util::fail("disk full");
      return {};
    };
    // A label of its own for each step, #session-21 to #session-24, so that the search in the log
    // cannot find the warning of an earlier step.
    const std::string label = "#session-" + std::to_string(++session);
    auto gated = gate_and_trim_wav_file(path, label, options);
    ASSERT_TRUE(gated.ok()) << gated.error();
    EXPECT_TRUE(*gated) << "the untrimmed recording is transcribed";
    EXPECT_EQ(read_file(path), original);
    EXPECT_FALSE(fs::exists(path.string() + ".partial"));
    const std::string line = "[WARN] [VAD] [" + label + "] VAD trimming failed or skipped: ";
    EXPECT_NE(testing::wait_for_log(line).find(line), std::string::npos);
  }
}

// Ten recordings are remembered and only 6 to 9 can still be taken, so the store keeps the last
// four and drops the oldest first. Ten new entries also push out whatever other tests in the same
// process left there.
TEST(RecordedSpeechRegistry, KeepsOnlyTheLastFewRecordings) {
  for (int i = 0; i < 10; ++i) {
    RecordedSpeech speech;
    // The sample count serves as a mark: it shows below that each path gives back its own entry.
    speech.samples = static_cast<std::uint64_t>(i);
    remember_recorded_speech("/recordings/" + std::to_string(i) + ".wav", std::move(speech));
  }
  EXPECT_FALSE(take_recorded_speech("/recordings/0.wav").has_value());
  EXPECT_FALSE(take_recorded_speech("/recordings/5.wav").has_value());
  for (int i = 6; i < 10; ++i) {
    auto taken = take_recorded_speech("/recordings/" + std::to_string(i) + ".wav");
    ASSERT_TRUE(taken.has_value()) << i;
    EXPECT_EQ(taken->samples, static_cast<std::uint64_t>(i));
  }
  // Taking an entry removes it, so a detection serves one reader at most.
  EXPECT_FALSE(take_recorded_speech("/recordings/9.wav").has_value()) << "taken twice";
}

}  // namespace
}  // namespace kelo::dictation
