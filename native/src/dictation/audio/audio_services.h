// What audio capture takes from outside: the platform's audio host, every time limit and queue size
// (the product's values by default, so tests can shorten them), the optional speech detector of
// the microphone test and a fault seam for tests. Start-up may register its own with the app handle
// (`app.manage<dictation::AudioServices>(...)`); without one, capture uses the system's audio host
// with the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "core/app_handle.h"
#include "platform/audio_capture.h"
#include "util/result.h"
#include "vad/frame_detector.h"
#include "vad/silero_model.h"

namespace kelo::dictation {

struct RecorderTimings {
  std::chrono::milliseconds start_timeout{10000};  // the device must run within this
  std::chrono::milliseconds command_poll{10};      // longest wait for a command between drains
  std::chrono::milliseconds stop_tail{160};        // audio still captured after Stop
  std::chrono::milliseconds drain_limit{2000};     // queued buffers taken after capture stopped
  std::chrono::milliseconds drain_wait{250};       // one wait for a queued buffer while draining
  std::size_t capture_queue_chunks = 128;
  std::size_t live_channel_chunks = 256;
};

struct MicMeterTimings {
  std::chrono::milliseconds poll{15};           // longest wait for a buffer; bounds the stop time
  std::chrono::milliseconds emit_interval{20};  // a level at least this often while audio arrives
  std::size_t emit_samples = 512;               // or as soon as this many 16 kHz samples wait
  std::size_t chunk_queue = 64;
  float speech_threshold = 0.25f;  // detector probability that counts as speech
  float volume_gain = 3.5f;        // volume = RMS × gain, at most 1
  float speech_volume = 0.05f;     // without a detector, a volume above this counts as speech
};

// The microphone test's speech detector: given 16 kHz mono samples, true when a whole detector
// frame completed by them had a speech probability above the threshold (a partial frame waits for
// the next call).
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual bool push_samples(std::span<const float> samples, float threshold) = 0;
};
using SpeechDetectorFactory = std::function<util::Result<std::unique_ptr<SpeechDetector>>()>;

// The streaming voice-activity detector on the built-in Silero model; building fails with
// "Failed to initialize streaming VAD: {e}" where ONNX Runtime is missing.
SpeechDetectorFactory streaming_speech_detector();

struct AudioServices {
  std::shared_ptr<platform::AudioHost> host;
  RecorderTimings recorder;
  MicMeterTimings meter;
  SpeechDetectorFactory speech_detector;  // empty: the volume rule decides what is speech
  // Judges each recording for speech while it is captured, so the gate after the release has only
  // its last frames left. It must not wait for a model to load (the recorder's thread would stall);
  // without a detector the gate judges the whole file itself.
  vad::DetectorFactory recording_speech = vad::loaded_silero_detector_factory();
  // Called on a recorder's owner thread before each captured buffer is processed (tests throw
  // from it to stand in for an unexpected failure).
  std::function<void()> before_chunk;
  // Called on a recorder's owner thread once the tail after Stop is captured, with the instant
  // Stop arrived and the instant the tail ended (benchmarks take the tail's length from it).
  std::function<void(std::chrono::steady_clock::time_point stop_arrived,
                     std::chrono::steady_clock::time_point tail_ended)>
      on_stop_tail;
};

// The services registered with the handle (as they are: an empty detector stays empty), else the
// system's audio host, the streaming speech detector and the defaults.
AudioServices audio_services(const core::AppHandle& app);

}  // namespace kelo::dictation
