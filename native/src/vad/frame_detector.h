// What the voice-activity users ask of a detector: the speech probability of one fixed-size frame
// at a time, in order, with the model's recurrent state carried from frame to frame. Tests hand
// their own detectors (a scripted list of probabilities) through a `DetectorFactory`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/result.h"

namespace kelo::vad {

class FrameDetector {
 public:
  virtual ~FrameDetector() = default;
  virtual std::uint32_t sample_rate() const noexcept = 0;
  virtual std::size_t frame_samples() const noexcept = 0;
  // The probability (0 to 1) that the next frame of the stretch is speech. The frame holds
  // exactly frame_samples() values in −1…1. An error is the model's run failure.
  virtual util::Result<float> probability(std::span<const float> frame) = 0;
  // Back to the model's initial state, for a new stretch of audio.
  virtual void reset() = 0;
};

// Builds a detector for a sample rate and a frame size; an error is the detector's own text.
using DetectorFactory = std::function<util::Result<std::unique_ptr<FrameDetector>>(
    std::uint32_t sample_rate, std::size_t frame_samples)>;

}  // namespace kelo::vad
