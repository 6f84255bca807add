/*
 * Assembles the services an audio capture runs with: a copy of the set registered with the app
 * handle, or a newly built default set. Speech detection is handed on as a factory, so the
 * detector is built only when a caller invokes it, and a failed build comes back as the error of
 * that call.
 */
#include "dictation/audio/audio_services.h"

#include "vad/streaming_vad.h"

namespace kelo::dictation {

namespace {

class StreamingSpeechDetector final : public SpeechDetector {
 public:
  explicit StreamingSpeechDetector(vad::StreamingVad vad) : vad_(std::move(vad)) {}
  bool push_samples(std::span<const float> samples, float threshold) override {
    return vad::push_streaming_vad_samples(vad_, samples, threshold);
  }

 private:
  vad::StreamingVad vad_;
};

}  // namespace

SpeechDetectorFactory streaming_speech_detector() {
  return []() -> util::Result<std::unique_ptr<SpeechDetector>> {
    auto vad = vad::new_streaming_vad();
    if (!vad) return util::fail(vad.error());
    return std::unique_ptr<SpeechDetector>(
        std::make_unique<StreamingSpeechDetector>(std::move(*vad)));
  };
}

AudioServices audio_services(const core::AppHandle& app) {
  if (auto registered = app.try_state<AudioServices>()) {
    AudioServices services = *registered;
    // Filled in on the copy only; the registered set keeps its null host.
    if (!services.host) services.host = platform::default_audio_host();
    return services;
  }
  AudioServices services;
  services.host = platform::default_audio_host();
  services.speech_detector = streaming_speech_detector();
  return services;
}

}  // namespace kelo::dictation
