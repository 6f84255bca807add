// The microphone test over the fake audio host: its levels, its one-meter-at-a-time slot and how it
// ends.
#include "dictation/audio/mic_meter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "recorder_fixture.h"

namespace kelo::dictation {
namespace {

using testing::RecorderFixture;

// Gives the same verdict for every push and records what it was handed, so a test can tell the
// detector's answer apart from the volume's. The sample count adds up over calls, while the
// threshold holds only the latest one.
class ScriptedDetector : public SpeechDetector {
 public:
  explicit ScriptedDetector(bool answer) : answer_(answer) {}
  bool push_samples(std::span<const float> samples, float threshold) override {
    seen += samples.size();
    last_threshold = threshold;
    return answer_;
  }
  std::size_t seen = 0;
  float last_threshold = 0.0f;

 private:
  bool answer_;
};

TEST(MicMeterLevels, VolumeIsScaledRmsAndSpeechFollowsTheDetectorOrTheVolume) {
  const MicMeterTimings timings;
  // At 16 kHz these 1600 samples last 0.1 s, exactly 44 periods of 440 Hz, so the RMS is that of a
  // pure sine: 0.1 / sqrt(2) = 0.0707. Times the gain of 3.5 that is the 0.2475 expected below.
  std::vector<float> sine(1600);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = 0.1f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  struct Case {
    std::vector<float> samples;
    float volume;
    bool speech;
  };
  // The volume is clamped to 1: a constant -0.9 has an RMS of 0.9, which the gain would take to
  // 3.15. An empty buffer has to give silence and not a division by zero.
  const Case cases[] = {
      {std::vector<float>(512, 0.0f), 0.0f, false},
      {sine, 0.2475f, true},
      {std::vector<float>(512, 1.0f / 3.5f), 1.0f, true},
      {std::vector<float>(512, -0.9f), 1.0f, true},
      {{}, 0.0f, false},
  };
  for (const auto& c : cases) {
    const auto level = measure_mic_level(c.samples, nullptr, timings);
    EXPECT_NEAR(level.volume, c.volume, 1e-3f);
    EXPECT_EQ(level.is_speech, c.speech);
  }
  // Exactly at the speech volume is not speech.
  MicMeterTimings unit = timings;
  // With one sample the RMS is that sample's magnitude, and a gain of 1 leaves it alone, so the
  // volume lands on the limit itself and shows that the comparison is strict.
  unit.volume_gain = 1.0f;
  const std::vector<float> edge = {0.05f};
  EXPECT_EQ(measure_mic_level(edge, nullptr, unit).volume, 0.05f);
  EXPECT_FALSE(measure_mic_level(edge, nullptr, unit).is_speech);

  // A detector overrides the volume both ways: zeros count as speech when it says so, and the
  // sine, loud enough on its own above, does not when it says no.
  ScriptedDetector says_speech(true);
  const auto detected = measure_mic_level(std::vector<float>(512, 0.0f), &says_speech, timings);
  EXPECT_TRUE(detected.is_speech);
  EXPECT_EQ(says_speech.seen, 512u);
  EXPECT_EQ(says_speech.last_threshold, 0.25f);
  ScriptedDetector says_silence(false);
  EXPECT_FALSE(measure_mic_level(sine, &says_silence, timings).is_speech);

  EXPECT_EQ(serialize_mic_meter_level({0.5f, true}).dump(), R"({"volume":0.5,"is_speech":true})");
}

class MicMeter : public RecorderFixture {
 protected:
  // The app state outlives a single test, so a meter still running or a poisoned slot would carry
  // over into the next one.
  void TearDown() override {
    stop_mic_meter_thread(app());
    state().mic_meter.clear_poison();
    RecorderFixture::TearDown();
  }

  // Waits until exactly `count` streams of the device capture.
  static bool wait_for_streams(platform::FakeAudioDevice& device, std::size_t count) {
    // The stream count changes on the meter's own thread, so it is polled. The deadline turns a
    // stream that never opens or closes into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (device.capturing_streams() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(MicMeter, EmitsLevelsUntilStopped) {
  auto device = add_default();
  stop_mic_meter_thread(app());  // nothing runs: nothing happens
  EXPECT_EQ(*state().mic_meter.lock(), nullptr);

  ASSERT_TRUE(spawn_mic_meter_thread(app(), std::nullopt).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  EXPECT_NE(*state().mic_meter.lock(), nullptr);
  // 600 samples of 16 kHz: past 512, so a level goes out at once.
  device->push(i16(std::vector<std::int16_t>(600, 8192)));
  ASSERT_TRUE(events().wait_for("mic-meter-level", 1));
  const auto level = events().payloads("mic-meter-level").front();
  // 8192 / 32768 = 0.25 is the RMS of a constant signal, and 0.25 * 3.5 = 0.875.
  EXPECT_NEAR(level["volume"].get<float>(), 0.875f, 1e-4f);
  EXPECT_TRUE(level["is_speech"].get<bool>());

  stop_mic_meter_thread(app());
  EXPECT_EQ(*state().mic_meter.lock(), nullptr);
  // The slot is empty as soon as the stop returns, but the stream is given time to close. Once
  // none captures, a push reports false.
  ASSERT_TRUE(wait_for_streams(*device, 0));
  EXPECT_FALSE(device->push(i16(std::vector<std::int16_t>(600, 8192))));
}

TEST_F(MicMeter, ASecondStartEndsTheFirstMeter) {
  auto device = add_default();
  ASSERT_TRUE(spawn_mic_meter_thread(app(), std::nullopt).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  // Keep the first token, because the next start puts another one in the slot. The flag behind it
  // is what tells the first meter to end.
  const MicMeterStopToken first = *state().mic_meter.lock();
  ASSERT_TRUE(spawn_mic_meter_thread(app(), "default").ok());
  EXPECT_TRUE(first->load());
  const MicMeterStopToken second = *state().mic_meter.lock();
  EXPECT_NE(first, second);
  // The first meter lets go of the device; the second captures.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both conditions are needed: one capturing stream is also what the first meter alone shows, and
  // one closed stream says nothing about the second having opened.
  while ((device->streams_closed() < 1 || device->capturing_streams() != 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(device->streams_closed(), 1u);
  EXPECT_EQ(device->capturing_streams(), 1u);
  EXPECT_EQ(*state().mic_meter.lock(), second);  // and left the newer flag in the slot
  // Levels sent by the first meter must not satisfy the wait below. The new ones come from 100 /
  // 32768 * 3.5 = 0.011, under the speech volume of 0.05.
  events().clear();
  device->push(i16(std::vector<std::int16_t>(600, 100)));
  ASSERT_TRUE(events().wait_for("mic-meter-level", 1));
  EXPECT_FALSE(events().payloads("mic-meter-level").front()["is_speech"].get<bool>());
  stop_mic_meter_thread(app());
  ASSERT_TRUE(wait_for_streams(*device, 0));
}

TEST_F(MicMeter, AMeterThatCannotCaptureEndsQuietlyAndFreesTheSlot) {
  platform::FakeDeviceSpec spec;
  spec.config.format = platform::SampleFormat::I32;
  auto device = add_default(spec);
  // The start reports success even though the format cannot be captured. The failure shows only
  // later, when the slot goes back to null with no stream built and no level sent.
  ASSERT_TRUE(spawn_mic_meter_thread(app(), std::nullopt).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (*state().mic_meter.lock() != nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(*state().mic_meter.lock(), nullptr);
  EXPECT_EQ(device->streams_built(), 0u);
  EXPECT_TRUE(events().payloads("mic-meter-level").empty());
}

TEST_F(MicMeter, UsesTheDetectorWhenOneIsGiven) {
  auto device = add_default();
  services().speech_detector = []() -> util::Result<std::unique_ptr<SpeechDetector>> {
    return std::unique_ptr<SpeechDetector>(std::make_unique<ScriptedDetector>(true));
  };
  ASSERT_TRUE(spawn_mic_meter_thread(app(), std::nullopt).ok());
  ASSERT_TRUE(device->wait_until_capturing(std::chrono::seconds(5)));
  device->push(i16(std::vector<std::int16_t>(600, 0)));  // silence, yet the detector says speech
  ASSERT_TRUE(events().wait_for("mic-meter-level", 1));
  const auto level = events().payloads("mic-meter-level").front();
  EXPECT_EQ(level["volume"].get<float>(), 0.0f);
  EXPECT_TRUE(level["is_speech"].get<bool>());
}

TEST_F(MicMeter, APoisonedSlotStopsNothingAndStartsNothing) {
  auto device = add_default();
  // The start has to lock the slot before it opens a device, so a poisoned slot yields an error
  // and no stream. The stop has no result to return and must simply come back.
  state().mic_meter.mark_poisoned();
  auto started = spawn_mic_meter_thread(app(), std::nullopt);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Failed to lock mic meter state");
  stop_mic_meter_thread(app());
  EXPECT_EQ(device->streams_built(), 0u);

  // This handle has a runtime but no dictation state behind it. The start says so, and the stop
  // must cope with it as well.
  core::AppHandle bare(std::make_shared<util::Runtime>());
  EXPECT_EQ(spawn_mic_meter_thread(bare, std::nullopt).error(), "Application state is unavailable");
  stop_mic_meter_thread(bare);
}

}  // namespace
}  // namespace kelo::dictation
