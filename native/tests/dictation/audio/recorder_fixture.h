// A recorder over the fake audio host: a default 16 kHz mono I16 device unless a test adds its
// own, short time limits, a private folder for the recordings.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "audio_test_support.h"
#include "dictation/audio/audio_recorder.h"
#include "platform/fake/fake_audio.h"
#include "support/log_capture.h"

namespace kelo::testing {

class RecorderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test_log_folder();  // lines logged from now on reach the file the tests read
    auto& t = AudioTestApp::get();
    t.events.clear();
    host_ = std::make_shared<platform::FakeAudioHost>();
    *t.services = dictation::AudioServices{};
    t.services->host = host_;
    t.services->recorder.start_timeout = std::chrono::seconds(5);
    ASSERT_TRUE(t.state->recorder.lock()->idle()) << "a recorder was left running";
  }
  void TearDown() override {
    auto& t = AudioTestApp::get();
    t.state->recorder.clear_poison();
    (void)dictation::finish_audio_recorder(t.state->recorder, dictation::RecorderCommand::Cancel);
  }

  core::AppHandle& app() { return AudioTestApp::get().app; }
  dictation::SessionState& state() { return *AudioTestApp::get().state; }
  dictation::AudioServices& services() { return *AudioTestApp::get().services; }
  EventLog& events() { return AudioTestApp::get().events; }

  std::shared_ptr<platform::FakeAudioDevice> add_default(platform::FakeDeviceSpec spec = {}) {
    if (!spec.name) spec.name = "Fake Microphone";
    return host_->add_device(std::move(spec), true);
  }

  dictation::RecorderRequest request(const std::string& name = "rec.wav") {
    dictation::RecorderRequest r;
    r.wav_path = dir_ / name;
    return r;
  }

  util::Status start(dictation::RecorderRequest r) {
    return dictation::start_audio_recorder(state().recorder, state().recorder_start_in_progress,
                                           std::move(r), app(), services());
  }
  util::Status finish(dictation::RecorderCommand command) {
    return dictation::finish_audio_recorder(state().recorder, command);
  }

  // Waits until the owner thread has taken every buffer pushed so far (the level events say so).
  void wait_for_levels(std::size_t count) {
    ASSERT_TRUE(events().wait_for("volume-level", count))
        << "levels seen: " << events().payloads("volume-level").size();
  }

  static platform::InputSamples i16(const std::vector<std::int16_t>& samples) {
    return std::span<const std::int16_t>(samples);
  }
  static platform::InputSamples f32(const std::vector<float>& samples) {
    return std::span<const float>(samples);
  }

  std::shared_ptr<platform::FakeAudioHost> host_;
  TempDir dir_;
};

}  // namespace kelo::testing
