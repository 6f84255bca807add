// The Silero model on the real ONNX Runtime: the built-in model is the checked file, speech is told
// from silence and noise at both rates, each detector carries its own state, and a missing or
// wrong runtime or model fails with a readable text.
#include "vad/silero_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "support/speech_audio.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

namespace kelo::vad {
namespace {

using testing::TempDir;

// Feeds consecutive whole frames and drops an incomplete last one: 1300 samples at 512 per frame
// give 2 values, and 276 samples go unused. The detector's state advances with each call, so a
// second run needs reset() or a new detector to start from the same point.
std::vector<float> probabilities(FrameDetector& detector, const std::vector<float>& samples) {
  const std::size_t frame = detector.frame_samples();
  std::vector<float> out;
  for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
    auto p = detector.probability(std::span<const float>(samples.data() + at, frame));
    EXPECT_TRUE(p.ok()) << p.error();
    // A failed run is recorded as -1, outside the range of a probability, so that index i still
    // means frame i.
    out.push_back(p.value_or(-1.0f));
  }
  return out;
}

// Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<FrameDetector> detector(std::uint32_t rate = 16000, std::size_t frame = 512) {
  auto made = silero_detector_factory()(rate, frame);
  if (!made.ok()) throw std::runtime_error(made.error());
  return std::move(*made);
}

class SileroModelTest : public ::testing::Test {
 protected:
  // The spoken sentence is generated once for the suite, and the tests share it as read-only
  // input.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    speech_ = new std::vector<float>(testing::wav_floats(testing::make_speech_wav(
        dir_->path(), "speech", "Hello world, this is a dictation test.", 1.0, 1.0)));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete dir_;
  }
  static TempDir* dir_;
  static std::vector<float>* speech_;
};
TempDir* SileroModelTest::dir_ = nullptr;
std::vector<float>* SileroModelTest::speech_ = nullptr;

TEST_F(SileroModelTest, TheBuiltInModelIsTheCheckedFile) {
  const auto model = embedded_silero_model();
  // Size, named constant and literal hash pin the same bytes, so replacing the model means
  // updating all three.
  EXPECT_EQ(model.size(), 2327524u);
  auto sha = util::Sha256::create();
  ASSERT_TRUE(sha.ok());
  sha->update(model.data(), model.size());
  const std::string hex = sha->finish_hex();
  EXPECT_EQ(hex, kSileroModel_sha256);
  EXPECT_EQ(hex, "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3");
}

TEST_F(SileroModelTest, TheSharedModelRunsOnTheSetUpsRuntime) {
  auto model = shared_silero_model();
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ((*model)->runtime().version(), "1.28.2");
  EXPECT_EQ((*model)->runtime().library_path(),
            std::filesystem::weakly_canonical(KELO_ONNXRUNTIME_LIBRARY));
  // Loaded once: every later call hands out the same model.
  EXPECT_EQ(shared_silero_model()->get(), model->get());
}

TEST_F(SileroModelTest, SpeechStandsOutFromSilenceAndLowNoise) {
  auto d = detector();
  const auto p = probabilities(*d, *speech_);
  const std::size_t second = 16000 / 512;  // frames per second, about 31
  // The second of silence before the sentence.
  for (std::size_t i = 0; i < second - 2; ++i) EXPECT_LT(p[i], 0.1f) << "frame " << i;
  // A frame lasts 512 / 16000 s = 32 ms, so more than 31 frames above 0.5 means about one second
  // of detected speech.
  const auto speech_frames = std::count_if(p.begin(), p.end(), [](float v) { return v > 0.5f; });
  EXPECT_GT(speech_frames, static_cast<long>(second));  // the sentence lasts over 2 s
  EXPECT_GT(*std::max_element(p.begin(), p.end()), 0.9f);
  // The last half second is silence again.
  for (std::size_t i = p.size() - second / 2; i < p.size(); ++i) EXPECT_LT(p[i], 0.4f) << i;

  for (const double amplitude : {0.0, 0.003, 0.01}) {
    const auto noise = testing::wav_floats(
        testing::make_noise_wav(dir_->path(), "noise" + std::to_string(amplitude), 3.0, amplitude));
    // A new detector for each amplitude keeps the state left by one recording from influencing the
    // next.
    auto fresh = detector();
    const auto q = probabilities(*fresh, noise);
    EXPECT_LT(*std::max_element(q.begin(), q.end()), 0.4f) << "noise at " << amplitude;
  }
}

TEST_F(SileroModelTest, EachDetectorCarriesItsOwnStateAndResetStartsOver) {
  auto a = detector();
  const auto first = probabilities(*a, *speech_);
  a->reset();
  // Exact float equality is intended: after reset the same input must repeat the same results.
  EXPECT_EQ(probabilities(*a, *speech_), first);
  // The state and context carry over: the middle of the sentence judged without what came before
  // gives other answers.
  const std::size_t middle = speech_->size() / 2 / 512 * 512;
  auto b = detector();
  const std::vector<float> tail(speech_->begin() + static_cast<long>(middle), speech_->end());
  const auto cold = probabilities(*b, tail);
  // middle was rounded down to a frame boundary so that cold[i] and warm[i] judge the same
  // samples. With 50000 samples, half is 25000, middle becomes 24576, and warm starts at frame 48.
  const std::vector<float> warm(first.begin() + static_cast<long>(middle / 512), first.end());
  ASSERT_EQ(cold.size(), warm.size());
  EXPECT_NE(cold, warm);
  // Detectors used at once on several threads do not disturb each other.
  std::vector<std::vector<float>> results(3);
  std::vector<std::thread> threads;
  // The vector has its final size before the threads start, so the references they write through
  // stay valid, and each thread fills its own element.
  for (auto& result : results) {
    threads.emplace_back([&result] {
      auto own = detector();
      result = probabilities(*own, *speech_);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, first);
}

TEST_F(SileroModelTest, EightKilohertzWorksAndOtherShapesAreRefused) {
  const auto speech8k = testing::wav_floats(testing::make_speech_wav(
      dir_->path(), "speech8k", "Hello world, this is a dictation test.", 1.0, 1.0, 8000));
  auto d = detector(8000, 256);
  EXPECT_EQ(d->sample_rate(), 8000u);
  const auto p = probabilities(*d, speech8k);
  // 256 samples at 8000 Hz also last 32 ms, so 31 frames again stand for about one second.
  EXPECT_GT(std::count_if(p.begin(), p.end(), [](float v) { return v > 0.5f; }), 31);
  EXPECT_LT(p.front(), 0.1f);

  // Unsupported shapes are refused when the detector is made, before there is a frame to judge.
  const auto factory = silero_detector_factory();
  EXPECT_EQ(factory(44100, 512).error(),
            "Unsupported sample rate for the Silero model: 44100 Hz (8000 or 16000)");
  EXPECT_EQ(factory(16000, 480).error(),
            "Unsupported frame size for the Silero model at 16000 Hz: 480 samples (512)");
  // The length is checked again on each call, since a correctly built detector can still be handed
  // a frame of another size.
  auto wrong = detector();
  EXPECT_EQ(wrong->probability(std::vector<float>(500, 0.0f)).error(),
            "Silero frame of 500 samples, expected 512");
}

TEST_F(SileroModelTest, AMissingOrWrongRuntimeOrModelFailsWithItsReason) {
  SileroOptions missing;
  // Neither candidate exists, and the error names the last one. What follows the prefix is left
  // unchecked, because the system loader words it.
  missing.runtime_candidates = {"/nonexistent/kelo/libonnxruntime.so", "libkelo-no-runtime.so"};
  auto none = SileroModel::load(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("Failed to load ONNX Runtime: libkelo-no-runtime.so: ", 0), 0u)
      << none.error();

  SileroOptions not_ort;
  // zlib is a real shared library, so loading succeeds and the failure comes from the missing
  // entry point instead.
  not_ort.runtime_candidates = {"libz.so.1"};
  auto other = SileroModel::load(not_ort);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("it has no OrtGetApiBase"), std::string::npos) << other.error();

  SileroOptions damaged;
  // Keeps the first 4096 of 2327524 bytes. The runtime candidates stay at their defaults, so the
  // runtime itself loads and the error has to come from the model.
  const std::vector<unsigned char> bytes(embedded_silero_model().begin(),
                                         embedded_silero_model().begin() + 4096);
  damaged.model = bytes;
  auto broken = SileroModel::load(damaged);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("Failed to load the Silero model: ", 0), 0u) << broken.error();
}

}  // namespace
}  // namespace kelo::vad
