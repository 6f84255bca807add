/*
 * Cuts a stream of samples into fixed windows and tracks whether someone is speaking. Both push
 * methods go through `feed`, which queues the samples, judges whole windows in order and reports
 * each one to a callback; they differ in what they collect and in how they take a model failure.
 * The pending samples, the speaking state and the detector's recurrent state carry over from call
 * to call, until `reset` clears all three.
 */
#include "vad/streaming_vad.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelo::vad {

StreamingVad::StreamingVad(std::unique_ptr<FrameDetector> detector, std::uint32_t hangover_chunks,
                           std::size_t pending_capacity)
    : detector_(std::move(detector)), hangover_chunks_(hangover_chunks) {
  // Room for at least one window, whatever capacity was asked for.
  pending_.reserve(std::max(pending_capacity, kStreamingWindowSamples));
}

util::Result<StreamingVad> new_streaming_vad(StreamingVadOptions options) {
  if (!options.detector) {
    return util::fail("Failed to initialize streaming VAD: no voice-activity model");
  }
  auto detector = options.detector(kStreamingSampleRate, kStreamingWindowSamples);
  if (!detector) return util::fail("Failed to initialize streaming VAD: " + detector.error());
  return StreamingVad(std::move(*detector), options.hangover_chunks, options.pending_capacity);
}

template <typename OnWindow>
util::Status StreamingVad::feed(std::span<const float> samples, float threshold,
                                bool failure_is_silence, OnWindow&& on_window) {
  // Samples left from earlier pushes, subtracted so that window ends count from the start of this
  // push. With 100 carried and 1000 pushed, the windows end at 412 and 924, and 76 samples wait.
  const std::size_t carried = pending_.size();
  for (float v : samples) pending_.push_back(std::isfinite(v) ? v : 0.0f);
  std::size_t at = 0;
  util::Status outcome;
  for (; pending_.size() - at >= kStreamingWindowSamples; at += kStreamingWindowSamples) {
    auto p = detector_->probability(
        std::span<const float>(pending_.data() + at, kStreamingWindowSamples));
    if (!p && !failure_is_silence) {
      // Leaves before `at` moves on, so the failing window stays pending.
      outcome = util::fail(p.error());
      break;
    }
    const bool speech = p && *p > threshold;  // not a number: not speech
    bool ended = false;
    if (speech) {
      speaking_ = true;
      silent_chunks_ = 0;
    } else if (speaking_ && ++silent_chunks_ >= hangover_chunks_) {
      speaking_ = false;
      silent_chunks_ = 0;
      ended = true;
    }
    on_window(Window{at + kStreamingWindowSamples - carried, speech, ended});
  }
  // Erased once after the loop, so the remainder is shifted down a single time.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
  return outcome;
}

// The status can be dropped because `feed` is told to treat failures as silence.
bool StreamingVad::push_samples(std::span<const float> samples, float threshold) {
  bool any_speech = false;
  (void)feed(samples, threshold, true, [&](const Window& w) { any_speech |= w.speech; });
  return any_speech;
}

util::Result<std::vector<VadEvent>> StreamingVad::push_chunk(std::span<const float> chunk,
                                                             float threshold) {
  std::vector<VadEvent> events;
  auto fed = feed(chunk, threshold, false, [&](const Window& w) {
    if (w.speech || w.ended_speech) events.push_back({w.end, w.ended_speech});
  });
  if (!fed) return util::fail(fed.error());
  return events;
}

// Leaves the pending samples and the speaking state alone, but moves the detector's recurrent
// state on.
util::Result<float> StreamingVad::window_probability(std::span<const float> window) {
  return detector_->probability(window);
}

util::Result<bool> StreamingVad::tail_has_speech(float threshold) {
  if (pending_.empty()) return false;
  std::array<float, kStreamingWindowSamples> window{};
  std::copy_n(pending_.begin(), std::min(pending_.size(), window.size()), window.begin());
  // Dropped before the model runs, so they are gone even if it fails.
  pending_.clear();
  auto p = detector_->probability(window);
  if (!p) return util::fail(p.error());
  return *p > threshold;
}

void StreamingVad::reset() {
  detector_->reset();
  pending_.clear();
  silent_chunks_ = 0;
  speaking_ = false;
}

bool push_streaming_vad_samples(StreamingVad& vad, std::span<const float> samples,
                                float threshold) {
  return vad.push_samples(samples, threshold);
}

util::Result<float> streaming_vad_probability(StreamingVad& vad, std::span<const float> window) {
  return vad.window_probability(window);
}

}  // namespace kelo::vad
