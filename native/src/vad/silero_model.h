// The Silero voice-activity model on ONNX Runtime's CPU provider. One `SileroModel` (runtime,
// environment and session) is loaded per process and shared; each `FrameDetector` it builds keeps
// its own recurrent state and the last samples of the previous frame (the model's context), so
// building one per recording is cheap and several may run at once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"
#include "vad/embedded_model.h"
#include "vad/frame_detector.h"
#include "vad/onnx_runtime.h"

namespace kelo::vad {

struct SileroOptions {
  std::vector<std::string> runtime_candidates = default_onnx_runtime_candidates();
  std::span<const unsigned char> model = embedded_silero_model();
  int threads = 1;  // one frame is far too small to share out
};

class SileroModel : public std::enable_shared_from_this<SileroModel> {
 public:
  // Errors: the runtime's load error (OnnxRuntime::load), "Failed to create the ONNX Runtime
  // environment: {e}", "Failed to load the Silero model: {e}".
  static util::Result<std::shared_ptr<SileroModel>> load(const SileroOptions& options = {});
  ~SileroModel();
  SileroModel(const SileroModel&) = delete;
  SileroModel& operator=(const SileroModel&) = delete;

  // 16000 Hz with 512-sample frames or 8000 Hz with 256-sample frames. Errors: "Unsupported
  // sample rate for the Silero model: {rate} Hz (8000 or 16000)", "Unsupported frame size for the
  // Silero model at {rate} Hz: {n} samples ({expected})", "Failed to prepare a Silero detector:
  // {e}".
  util::Result<std::unique_ptr<FrameDetector>> new_detector(std::uint32_t sample_rate,
                                                            std::size_t frame_samples);

  const OnnxRuntime& runtime() const noexcept { return *runtime_; }

  struct Handles;

 private:
  SileroModel(std::shared_ptr<const OnnxRuntime> runtime, std::unique_ptr<Handles> handles);
  friend class SileroDetector;
  std::shared_ptr<const OnnxRuntime> runtime_;
  std::unique_ptr<Handles> handles_;
};

// The process-wide model, loaded by the first caller and never unloaded (start-up loads it on a
// worker, so no dictation waits for it). A failure is remembered as well: the runtime does not
// appear while Kelo runs.
util::Result<std::shared_ptr<SileroModel>> shared_silero_model();

// Detectors built from the process-wide model.
DetectorFactory silero_detector_factory();

// The same, except that it never waits for the model to load: while no load has finished it fails
// with "The Silero model is not loaded yet". For work that has a slower way around it and must not
// stall, such as the recorder's thread.
DetectorFactory loaded_silero_detector_factory();

}  // namespace kelo::vad
