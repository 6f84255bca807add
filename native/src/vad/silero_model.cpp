/*
 * Runs the Silero network one audio frame at a time and turns each frame into a speech
 * probability. Loading opens the runtime, then builds an environment, a session and a memory
 * description, all kept in one model object that its detectors share. A detector binds its own
 * buffers to the session's inputs and outputs once, and each call then fills the input, runs the
 * session and carries state and context over to the next frame. Frames must therefore arrive in
 * order, with a reset between unrelated stretches of audio. At the end, a process-wide model feeds
 * two detector factories, one that waits for the load and one that does not.
 */
#include "vad/silero_model.h"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace kelo::vad {

namespace {

// 256 floats. The product has to agree with `state_dims` in `bind`, which describes the same
// buffers to ONNX Runtime.
constexpr std::size_t kStateValues = 2 * 1 * 128;  // the model's recurrent state [2, 1, 128]

// The frame size the model is trained for at a rate, and the samples of the previous frame it
// reads in front of each frame (its context).
struct RateShape {
  std::size_t frame;
  std::size_t context;
};
// The one place that decides which rates are accepted. At 16000 Hz the input tensor is 64 + 512 =
// 576 samples long, at 8000 Hz it is 32 + 256 = 288.
util::Result<RateShape> shape_for(std::uint32_t sample_rate) {
  if (sample_rate == 16000) return RateShape{512, 64};
  if (sample_rate == 8000) return RateShape{256, 32};
  return util::fail("Unsupported sample rate for the Silero model: " + std::to_string(sample_rate) +
                    " Hz (8000 or 16000)");
}

// Owns one ONNX Runtime object and releases it with its API's release function.
template <typename T>
class OrtHandle {
 public:
  using Release = void (*)(T*);
  OrtHandle() = default;
  OrtHandle(T* raw, Release release) : raw_(raw), release_(release) {}
  // The source is left null, so its destructor releases nothing and the object has one owner at a
  // time.
  OrtHandle(OrtHandle&& other) noexcept
      : raw_(std::exchange(other.raw_, nullptr)), release_(other.release_) {}
  OrtHandle& operator=(OrtHandle&& other) noexcept {
    // Without this check a self-move would release the object and then keep a null pointer.
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
      release_ = other.release_;
    }
    return *this;
  }
  OrtHandle(const OrtHandle&) = delete;
  OrtHandle& operator=(const OrtHandle&) = delete;
  ~OrtHandle() { reset(); }

  T* get() const noexcept { return raw_; }
  void reset() noexcept {
    // A create call that failed leaves a null pointer, which must not reach the release function.
    if (raw_ != nullptr && release_ != nullptr) release_(raw_);
    raw_ = nullptr;
  }

 private:
  T* raw_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace

// Members are destroyed in reverse order, so the session goes before the environment it was
// created in.
struct SileroModel::Handles {
  OrtHandle<OrtEnv> env;
  OrtHandle<OrtSession> session;
  OrtHandle<OrtMemoryInfo> memory;
};

SileroModel::SileroModel(std::shared_ptr<const OnnxRuntime> runtime,
                         std::unique_ptr<Handles> handles)
    : runtime_(std::move(runtime)), handles_(std::move(handles)) {}

// Defined here because `Handles` is an incomplete type in the header, and `unique_ptr` needs the
// full type to delete it.
SileroModel::~SileroModel() = default;

// Builds the objects in the order they depend on each other. Each one goes into an owning handle
// as it is made, so an early return releases whatever exists by then.
util::Result<std::shared_ptr<SileroModel>> SileroModel::load(const SileroOptions& options) {
  auto runtime = OnnxRuntime::load(options.runtime_candidates);
  if (!runtime) return util::fail(runtime.error());
  const OnnxRuntime& ort = **runtime;
  const OrtApi& api = ort.api();
  auto handles = std::make_unique<Handles>();

  OrtEnv* env = nullptr;
  if (auto e = ort.take_error(api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "kelo-vad", &env));
      !e.empty()) {
    return util::fail("Failed to create the ONNX Runtime environment: " + e);
  }
  handles->env = OrtHandle<OrtEnv>(env, api.ReleaseEnv);

  OrtSessionOptions* raw_options = nullptr;
  std::string failed = ort.take_error(api.CreateSessionOptions(&raw_options));
  // Owned before `failed` is looked at, so the options are released on every path out. The session
  // does not need them once it has been created.
  OrtHandle<OrtSessionOptions> session_options(raw_options, api.ReleaseSessionOptions);
  // Runs a call only while nothing has failed yet. The first error is the one reported, and no
  // later call sees options that were never created.
  auto step = [&](auto&& call) {
    if (failed.empty()) failed = ort.take_error(call());
  };
  // At least 1, because ONNX Runtime reads 0 as a request to choose the thread count itself.
  step([&] { return api.SetIntraOpNumThreads(raw_options, std::max(1, options.threads)); });
  step([&] { return api.SetInterOpNumThreads(raw_options, 1); });
  step([&] { return api.SetSessionExecutionMode(raw_options, ORT_SEQUENTIAL); });
  step([&] { return api.SetSessionGraphOptimizationLevel(raw_options, ORT_ENABLE_ALL); });
  // Pool threads (when more than one is asked for) sleep between frames instead of spinning.
  step([&] {
    return api.AddSessionConfigEntry(raw_options, "session.intra_op.allow_spinning", "0");
  });
  OrtSession* session = nullptr;
  // The last step, since the session takes its settings from the options at creation. `session`
  // stays null if an earlier step failed, and the check below returns before it is used.
  step([&] {
    return api.CreateSessionFromArray(env, options.model.data(), options.model.size(), raw_options,
                                      &session);
  });
  if (!failed.empty()) return util::fail("Failed to load the Silero model: " + failed);
  handles->session = OrtHandle<OrtSession>(session, api.ReleaseSession);

  OrtMemoryInfo* memory = nullptr;
  if (auto e =
          ort.take_error(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
      !e.empty()) {
    return util::fail("Failed to load the Silero model: " + e);
  }
  handles->memory = OrtHandle<OrtMemoryInfo>(memory, api.ReleaseMemoryInfo);
  // Plain `new` because the constructor is private, which `make_shared` cannot reach. The
  // `shared_ptr` made here is also what lets `new_detector` call `shared_from_this`.
  return std::shared_ptr<SileroModel>(new SileroModel(std::move(*runtime), std::move(handles)));
}

// One stretch of audio: the input [1, context + frame], the recurrent state in two buffers that
// swap roles every frame (the output of one run is the input of the next), the rate and the
// probability, all bound to ONNX Runtime values once so a frame costs one Run and no allocation.
class SileroDetector final : public FrameDetector {
 public:
  // Binding is a separate step from construction because it can fail and a constructor has no
  // result to return. The detector is already on the heap by then, so the member addresses handed
  // to ONNX Runtime stay valid when the pointer is moved to the caller.
  static util::Result<std::unique_ptr<FrameDetector>> create(std::shared_ptr<SileroModel> model,
                                                             std::uint32_t sample_rate,
                                                             RateShape shape) {
    std::unique_ptr<SileroDetector> detector(
        new SileroDetector(std::move(model), sample_rate, shape));
    if (auto bound = detector->bind(); !bound) {
      return util::fail("Failed to prepare a Silero detector: " + bound.error());
    }
    return std::unique_ptr<FrameDetector>(std::move(detector));
  }

  std::uint32_t sample_rate() const noexcept override { return sample_rate_; }
  std::size_t frame_samples() const noexcept override { return shape_.frame; }

  // Advances the recurrent state, so the result depends on the frames judged since the last
  // `reset`. After a failed run neither the context nor `current_` has moved, and the next frame
  // simply overwrites this one in the input.
  util::Result<float> probability(std::span<const float> frame) override {
    if (frame.size() != shape_.frame) {
      return util::fail("Silero frame of " + std::to_string(frame.size()) + " samples, expected " +
                        std::to_string(shape_.frame));
    }
    // The frame goes behind the context: at 16000 Hz into positions 64 to 575, leaving 0 to 63 as
    // the previous call set them.
    std::copy(frame.begin(), frame.end(), input_.begin() + static_cast<long>(shape_.context));
    const OrtApi& api = model_->runtime().api();
    static constexpr const char* kInputs[] = {"input", "state", "sr"};
    static constexpr const char* kOutputs[] = {"output", "stateN"};
    // The order must match `kInputs`, as ONNX Runtime pairs names and values by position.
    const OrtValue* inputs[] = {input_value_.get(), state_values_[current_].get(),
                                rate_value_.get()};
    // Values passed in are written in place, so the probability lands in `output_` and the new
    // state in the buffer not being read.
    OrtValue* outputs[] = {output_value_.get(), state_values_[1 - current_].get()};
    if (auto e = model_->runtime().take_error(api.Run(model_->handles_->session.get(), nullptr,
                                                      kInputs, inputs, 3, kOutputs, 2, outputs));
        !e.empty()) {
      return util::fail("Failed to run the Silero model: " + e);
    }
    // Swapped only after a successful run: with `current_` at 0, the run read buffer 0 and wrote
    // buffer 1, which the next run reads.
    current_ = 1 - current_;
    // The frame's last samples are the next frame's context.
    std::copy(input_.end() - static_cast<long>(shape_.context), input_.end(), input_.begin());
    const float p = output_[0];
    // A result that is not finite becomes 0.0, so callers can rely on a value from 0 to 1.
    return std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
  }

  // Zeroes the buffers in place. The bound values point at this memory, so it must not be
  // reallocated or replaced.
  void reset() override {
    std::fill(input_.begin(), input_.end(), 0.0f);
    for (auto& state : states_) state.fill(0.0f);
    current_ = 0;
  }

 private:
  SileroDetector(std::shared_ptr<SileroModel> model, std::uint32_t sample_rate, RateShape shape)
      : model_(std::move(model)),
        sample_rate_(sample_rate),
        shape_(shape),
        input_(shape.context + shape.frame, 0.0f),
        rate_(sample_rate) {
    for (auto& state : states_) state.fill(0.0f);
  }

  // Wraps the member buffers as tensors without copying them, so writing to a member is all it
  // takes to feed the next run. The rate has no dimensions, which makes it a scalar.
  util::Status bind() {
    const OnnxRuntime& ort = model_->runtime();
    const OrtApi& api = ort.api();
    const OrtMemoryInfo* memory = model_->handles_->memory.get();
    // Stores the value in `out` and returns the error text, empty on success. `bytes` must cover
    // the product of `dims`.
    auto make = [&](void* data, std::size_t bytes, std::span<const std::int64_t> dims,
                    ONNXTensorElementDataType type, OrtHandle<OrtValue>& out) -> std::string {
      OrtValue* value = nullptr;
      std::string e = ort.take_error(api.CreateTensorWithDataAsOrtValue(
          memory, data, bytes, dims.data(), dims.size(), type, &value));
      out = OrtHandle<OrtValue>(value, api.ReleaseValue);
      return e;
    };
    const std::array<std::int64_t, 2> input_dims{1, static_cast<std::int64_t>(input_.size())};
    const std::array<std::int64_t, 3> state_dims{2, 1, 128};
    const std::array<std::int64_t, 2> output_dims{1, 1};
    constexpr auto kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    // All five tensors are attempted before the loop looks at the texts, and the first error in
    // list order is returned.
    for (std::string e : {
             make(input_.data(), input_.size() * sizeof(float), input_dims, kFloat, input_value_),
             make(states_[0].data(), kStateValues * sizeof(float), state_dims, kFloat,
                  state_values_[0]),
             make(states_[1].data(), kStateValues * sizeof(float), state_dims, kFloat,
                  state_values_[1]),
             make(&rate_, sizeof rate_, {}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, rate_value_),
             make(output_.data(), output_.size() * sizeof(float), output_dims, kFloat,
                  output_value_),
         }) {
      if (!e.empty()) return util::fail(e);
    }
    return {};
  }

  // Declared first so that it is destroyed last: releasing the values below calls into the runtime
  // that the model keeps alive.
  std::shared_ptr<SileroModel> model_;
  std::uint32_t sample_rate_;
  RateShape shape_;
  // Sized once in the constructor and never resized, as `input_value_` points into its storage.
  std::vector<float> input_;
  std::array<std::array<float, kStateValues>, 2> states_{};
  // 64 bits wide because it is bound directly as an INT64 tensor.
  std::int64_t rate_;
  std::array<float, 1> output_{};
  std::size_t current_ = 0;  // which state buffer is the next run's input
  // The bound values come after the buffers they refer to, so they are released before that memory
  // goes away.
  OrtHandle<OrtValue> input_value_;
  std::array<OrtHandle<OrtValue>, 2> state_values_;
  OrtHandle<OrtValue> rate_value_;
  OrtHandle<OrtValue> output_value_;
};

util::Result<std::unique_ptr<FrameDetector>> SileroModel::new_detector(std::uint32_t sample_rate,
                                                                       std::size_t frame_samples) {
  auto shape = shape_for(sample_rate);
  if (!shape) return util::fail(shape.error());
  if (frame_samples != shape->frame) {
    return util::fail("Unsupported frame size for the Silero model at " +
                      std::to_string(sample_rate) + " Hz: " + std::to_string(frame_samples) +
                      " samples (" + std::to_string(shape->frame) + ")");
  }
  // The detector holds a share of the model, so it stays usable after the caller lets go of its
  // own.
  return SileroDetector::create(shared_from_this(), sample_rate, *shape);
}

namespace {
// Set once the first load has finished, to its (never destroyed) outcome.
std::atomic<const util::Result<std::shared_ptr<SileroModel>>*> finished_load{nullptr};
}  // namespace

// The static's initialisation runs once. Callers that arrive during the load block until it is
// done, then all get a copy of the same outcome, success or failure.
util::Result<std::shared_ptr<SileroModel>> shared_silero_model() {
  // Never destroyed: detectors on detached threads may outlive static destruction.
  static const auto* loaded = [] {
    const auto* outcome = new util::Result<std::shared_ptr<SileroModel>>(SileroModel::load());
    // Pairs with the acquire load in `loaded_silero_detector_factory`: a thread that sees the
    // pointer also sees the finished result behind it.
    finished_load.store(outcome, std::memory_order_release);
    return outcome;
  }();
  return *loaded;
}

// The load happens when the factory is first called, not when it is made.
DetectorFactory silero_detector_factory() {
  return [](std::uint32_t sample_rate,
            std::size_t frame_samples) -> util::Result<std::unique_ptr<FrameDetector>> {
    auto model = shared_silero_model();
    if (!model) return util::fail(model.error());
    return (*model)->new_detector(sample_rate, frame_samples);
  };
}

// The factory does not start a load either, so it keeps failing until something has called
// `shared_silero_model`.
DetectorFactory loaded_silero_detector_factory() {
  return [](std::uint32_t sample_rate,
            std::size_t frame_samples) -> util::Result<std::unique_ptr<FrameDetector>> {
    const auto* model = finished_load.load(std::memory_order_acquire);
    if (model == nullptr) return util::fail("The Silero model is not loaded yet");
    if (!*model) return util::fail(model->error());
    return (**model)->new_detector(sample_rate, frame_samples);
  };
}

}  // namespace kelo::vad
