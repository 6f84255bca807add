// The detector on the real chain: speech played into test.sh's virtual speaker "virtspk", whose
// monitor is the default microphone, recorded by the recorder (the WAV gated and trimmed, the live
// samples judged frame by frame as the live Parakeet run judges them) and heard by the microphone
// test's speech indicator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "dictation/audio/audio_recorder.h"
#include "dictation/audio/audio_test_support.h"
#include "dictation/audio/mic_meter.h"
#include "dictation/vad/vad_gate.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/speech_audio.h"
#include "vad/streaming_vad.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AudioTestApp;
using testing::ChildProcess;

class VadPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
    (void)testing::test_log_folder();
    auto& t = AudioTestApp::get();
    *t.services = AudioServices{};  // the real PulseAudio host
    t.services->speech_detector = streaming_speech_detector();
    t.events.clear();
  }
  void TearDown() override {
    auto& t = AudioTestApp::get();
    stop_mic_meter_thread(t.app);
    (void)finish_audio_recorder(t.state->recorder, RecorderCommand::Cancel);
  }

  // The sentence as 48 kHz stereo after `before_s` of silence, as a sound card would play it.
  fs::path played_speech(double before_s) {
    const auto speech = testing::make_speech_wav(dir_.path(), "speech",
                                                 "Testing one two three, can you hear me.", 0, 0);
    const auto out = dir_ / "played.wav";
    testing::run_tool({"sox", speech.string(), "-r", "48000", "-c", "2", out.string(), "pad",
                       std::to_string(before_s), "0"});
    return out;
  }

  util::Status start(const fs::path& path, bool stream) {
    auto& t = AudioTestApp::get();
    RecorderRequest request;
    request.wav_path = path;
    request.stream_samples = stream;
    return start_audio_recorder(t.state->recorder, t.state->recorder_start_in_progress, request,
                                t.app, audio_services(t.app));
  }

  testing::TempDir dir_;
};

TEST_F(VadPlatform, SpeechRecordedThroughTheMicrophoneIsGatedInAndTrimmed) {
  const auto played = played_speech(1.0);
  auto& t = AudioTestApp::get();
  const fs::path path = dir_ / "recording.wav";
  ASSERT_TRUE(start(path, true).ok());
  auto live = take_recorder_sample_stream(t.state->recorder);
  ASSERT_TRUE(live.ok()) << live.error();

  // The live samples go through the streaming detector on a thread of their own, as the live
  // Parakeet run takes them.
  std::vector<vad::VadEvent> events;
  std::string live_error;
  std::thread judge([&, receiver = std::move(*live)]() mutable {
    auto detector = vad::new_streaming_vad();
    if (!detector) {
      live_error = detector.error();
      return;
    }
    for (;;) {
      auto chunk = receiver.recv_for(50ms);
      if (chunk.status == util::RecvStatus::Closed) break;
      if (!chunk.ok()) continue;
      auto found = detector->push_chunk(*chunk.value, 0.4f);
      if (!found) {
        live_error = found.error();
        return;
      }
      events.insert(events.end(), found->begin(), found->end());
    }
  });

  ChildProcess player({"paplay", "-d", "virtspk", played.string()});
  ASSERT_EQ(player.wait_for(30s), 0);
  std::this_thread::sleep_for(1500ms);  // trailing silence, longer than the detector's hangover
  ASSERT_TRUE(finish_audio_recorder(t.state->recorder, RecorderCommand::Stop).ok());
  judge.join();
  ASSERT_TRUE(live_error.empty()) << live_error;
  const auto speech_windows = std::count_if(events.begin(), events.end(),
                                            [](const vad::VadEvent& e) { return !e.ends_speech; });
  EXPECT_GT(speech_windows, 20) << "the sentence lasts over 2 s: about 60 windows";
  EXPECT_GE(std::count_if(events.begin(), events.end(),
                          [](const vad::VadEvent& e) { return e.ends_speech; }),
            1);

  const auto recorded = testing::wav_floats(path);
  auto gated = gate_and_trim_wav_file(path, "#session-1");
  ASSERT_TRUE(gated.ok()) << gated.error();
  EXPECT_TRUE(*gated);
  const auto trimmed = testing::wav_floats(path);
  EXPECT_LT(trimmed.size(), recorded.size() - 8000) << "the silence before the speech is cut";
  EXPECT_GT(trimmed.size(), 32000u) << "the sentence and its margins stay";
}

TEST_F(VadPlatform, ARecordingOfTheSilentMicrophoneIsGatedOut) {
  auto& t = AudioTestApp::get();
  const fs::path path = dir_ / "silent.wav";
  ASSERT_TRUE(start(path, false).ok());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(finish_audio_recorder(t.state->recorder, RecorderCommand::Stop).ok());
  const std::string before = testing::read_file(path);
  ASSERT_GT(before.size(), 44u + 16000u);
  auto gated = gate_and_trim_wav_file(path, "#session-2");
  ASSERT_TRUE(gated.ok()) << gated.error();
  EXPECT_FALSE(*gated);
  EXPECT_EQ(testing::read_file(path), before);
}

TEST_F(VadPlatform, TheMicrophoneTestsSpeechIndicatorFollowsTheModel) {
  const auto played = played_speech(0.5);
  auto& t = AudioTestApp::get();
  ASSERT_TRUE(spawn_mic_meter_thread(t.app, std::nullopt).ok());
  // Silence first: levels arrive, none of them speech.
  ASSERT_TRUE(t.events.wait_for("mic-meter-level", 15));
  for (const auto& level : t.events.payloads("mic-meter-level")) {
    EXPECT_FALSE(level["is_speech"].get<bool>());
  }
  ChildProcess player({"paplay", "-d", "virtspk", played.string()});
  ASSERT_EQ(player.wait_for(30s), 0);
  // The meter may still be behind the sound played; the silence after it keeps levels coming.
  std::ptrdiff_t speech_levels = 0;
  const auto heard = [&] {
    const auto levels = t.events.payloads("mic-meter-level");
    speech_levels = std::count_if(levels.begin(), levels.end(), [](const auto& level) {
      return level["is_speech"].template get<bool>();
    });
    return speech_levels > 10;
  };
  EXPECT_TRUE(testing::eventually(heard)) << speech_levels << " levels with speech";
}

}  // namespace
}  // namespace kelo::dictation
