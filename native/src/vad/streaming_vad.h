// The streaming voice-activity detector: 16 kHz audio fed piece by piece, judged in 512-sample
// windows (32 ms), with the speaking state of a hangover of 14 non-speech windows (448 ms). The
// microphone test asks it whether a piece held speech; the live Parakeet run asks for the speech
// events inside each chunk it receives, to cut utterances where they end. Owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"
#include "vad/frame_detector.h"
#include "vad/silero_model.h"

namespace kelo::vad {

inline constexpr std::uint32_t kStreamingSampleRate = 16000;
inline constexpr std::size_t kStreamingWindowSamples = 512;

// One judged window inside a pushed chunk: `offset` is the window's end as a sample position in
// that chunk (1 to the chunk's length); `ends_speech` marks the window that completed the
// hangover, else the window was speech.
struct VadEvent {
  std::uint64_t offset = 0;
  bool ends_speech = false;
  bool operator==(const VadEvent&) const = default;
};

struct StreamingVadOptions {
  DetectorFactory detector = silero_detector_factory();
  std::uint32_t hangover_chunks = 14;  // non-speech windows in a row that end a stretch of speech
  std::size_t pending_capacity = 1024;
};

class StreamingVad {
 public:
  StreamingVad(StreamingVad&&) noexcept = default;
  StreamingVad& operator=(StreamingVad&&) noexcept = default;
  StreamingVad(const StreamingVad&) = delete;
  StreamingVad& operator=(const StreamingVad&) = delete;

  // Appends the samples (values that are not finite count as 0.0) and judges every whole window
  // now pending: a probability above the threshold is speech. True when one of them was; a
  // window the model fails on counts as not speech. Samples short of a window wait.
  bool push_samples(std::span<const float> samples, float threshold);

  // As push_samples, but gives an event for every speech window and for the window that ends a
  // stretch of speech, with offsets within `chunk`. Error: the model's run failure.
  util::Result<std::vector<VadEvent>> push_chunk(std::span<const float> chunk, float threshold);

  // The probability of one window of exactly 512 samples, run through the same recurrent state.
  util::Result<float> window_probability(std::span<const float> window);

  // The samples still waiting (fewer than 512), padded with zeros to a window and judged; they
  // are then dropped. No samples waiting: no speech, and nothing is run.
  util::Result<bool> tail_has_speech(float threshold);

  // A new stretch of audio: the model's initial state, nothing pending, not speaking.
  void reset();

  bool speaking() const noexcept { return speaking_; }
  std::uint32_t silent_chunks() const noexcept { return silent_chunks_; }
  std::uint32_t hangover_chunks() const noexcept { return hangover_chunks_; }
  std::size_t pending_samples() const noexcept { return pending_.size(); }

 private:
  friend util::Result<StreamingVad> new_streaming_vad(StreamingVadOptions options);
  StreamingVad(std::unique_ptr<FrameDetector> detector, std::uint32_t hangover_chunks,
               std::size_t pending_capacity);

  struct Window {
    std::uint64_t end;  // within the samples of this push
    bool speech;
    bool ended_speech;
  };
  // Appends, judges every whole window and drops the judged samples; `on_window` sees each.
  // A run failure stops at that window (the ones before it are consumed).
  template <typename OnWindow>
  util::Status feed(std::span<const float> samples, float threshold, bool failure_is_silence,
                    OnWindow&& on_window);

  std::unique_ptr<FrameDetector> detector_;
  std::vector<float> pending_;
  std::uint32_t silent_chunks_ = 0;
  std::uint32_t hangover_chunks_;
  bool speaking_ = false;
};

// A detector at 16 kHz with 512-sample windows. Error: "Failed to initialize streaming VAD: {e}",
// e being the detector's build error.
util::Result<StreamingVad> new_streaming_vad(StreamingVadOptions options = {});

bool push_streaming_vad_samples(StreamingVad& vad, std::span<const float> samples, float threshold);

// The speech probability of one window of exactly 512 samples (StreamingVad::window_probability).
util::Result<float> streaming_vad_probability(StreamingVad& vad, std::span<const float> window);

}  // namespace kelo::vad
