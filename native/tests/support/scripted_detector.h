// A voice-activity detector that answers a script of probabilities, one per frame in order (0
// once the script is used up), and records what it was asked: the rate and frame size it was
// built for and every frame it judged. Stands in for the model where a test needs exact edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vad/frame_detector.h"

namespace kelo::testing {

struct DetectorRecord {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::size_t>> built;  // (rate, frame) per build
  std::vector<std::vector<float>> frames;                    // every frame judged, in order
  std::size_t resets = 0;
};

class ScriptedDetector final : public vad::FrameDetector {
 public:
  ScriptedDetector(std::vector<float> script, std::uint32_t rate, std::size_t frame,
                   std::shared_ptr<DetectorRecord> record, std::optional<std::size_t> fail_at)
      : script_(std::move(script)),
        rate_(rate),
        frame_(frame),
        record_(std::move(record)),
        fail_at_(fail_at) {}

  std::uint32_t sample_rate() const noexcept override { return rate_; }
  std::size_t frame_samples() const noexcept override { return frame_; }
  util::Result<float> probability(std::span<const float> frame) override {
    if (frame.size() != frame_) return util::fail("wrong frame size");
    if (fail_at_ && next_ == *fail_at_) {
      ++next_;
      return util::fail("scripted run failure");
    }
    {
      std::lock_guard lock(record_->mutex);
      record_->frames.emplace_back(frame.begin(), frame.end());
    }
    const float p = next_ < script_.size() ? script_[next_] : 0.0f;
    ++next_;
    return p;
  }
  void reset() override {
    next_ = 0;
    std::lock_guard lock(record_->mutex);
    ++record_->resets;
  }

 private:
  std::vector<float> script_;
  std::uint32_t rate_;
  std::size_t frame_;
  std::shared_ptr<DetectorRecord> record_;
  std::optional<std::size_t> fail_at_;
  std::size_t next_ = 0;
};

// Every detector it builds starts the script from the beginning. `build_error` makes every build
// fail with that text; `fail_at` makes the run of that frame (0-based) fail.
inline vad::DetectorFactory scripted_detectors(std::vector<float> script,
                                               std::shared_ptr<DetectorRecord> record = nullptr,
                                               std::optional<std::string> build_error = {},
                                               std::optional<std::size_t> fail_at = {}) {
  if (!record) record = std::make_shared<DetectorRecord>();
  return [script = std::move(script), record, build_error, fail_at](
             std::uint32_t rate,
             std::size_t frame) -> util::Result<std::unique_ptr<vad::FrameDetector>> {
    {
      std::lock_guard lock(record->mutex);
      record->built.emplace_back(rate, frame);
    }
    if (build_error) return util::fail(*build_error);
    return std::unique_ptr<vad::FrameDetector>(
        std::make_unique<ScriptedDetector>(script, rate, frame, record, fail_at));
  };
}

}  // namespace kelo::testing
