// Voice-activity figures, on one thread.
// - The Silero detector over 60 s of 16 kHz speech (a spoken sentence with pauses, repeated), frame
//   by frame as the gate runs it. Counter "x_realtime": seconds of audio judged per second. The
//   baseline in the same run is the same model driven the plain way of the C API (new input values
//   and runtime-allocated outputs for every frame).
// - gate_and_trim_wav_file on a 10 s recording (a sentence in silence): read, judge, trim, write
//   the trimmed file beside it and rename it over the recording. Its baseline reads and rewrites
//   the same file without judging it. The same gate after a recording that the recorder judged
//   while writing it (BM_GateRecorded10s): it only checks the file and rewrites the kept part.
// - Loading the model (environment and session) as the first detector of a process does.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdio>
#include <functional>

#include "dictation/audio/recording_file.h"
#include "dictation/audio/wav_writer.h"
#include "dictation/vad/vad_gate.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"
#include "vad/silero_model.h"

namespace {

using namespace kelo;
namespace fs = std::filesystem;

constexpr double kSeconds = 60.0;
constexpr std::size_t kFrame = 512;

testing::TempDir& work_dir() {
  static testing::TempDir dir;
  return dir;
}

// A 10 s recording: 2 s of silence, the sentence, silence to 10 s.
const fs::path& recording10s() {
  static const fs::path path = [] {
    const auto speech =
        testing::make_speech_wav(work_dir().path(), "sentence",
                                 "Please write down that the meeting moves to Thursday.", 2.0, 0.0);
    const auto out = work_dir() / "recording10s.wav";
    testing::run_tool({"sox", speech.string(), out.string(), "pad", "0", "10", "trim", "0", "10"});
    return out;
  }();
  return path;
}

// 60 s: the sentence with its pauses, repeated.
const std::vector<float>& audio60s() {
  static const std::vector<float> samples = [] {
    const auto one = testing::wav_floats(recording10s());
    std::vector<float> out;
    while (out.size() < static_cast<std::size_t>(kSeconds * 16000)) {
      out.insert(out.end(), one.begin(), one.end());
    }
    out.resize(static_cast<std::size_t>(kSeconds * 16000));
    return out;
  }();
  return samples;
}

void BM_SileroDetector60s(benchmark::State& state) {
  const auto& samples = audio60s();
  auto model = vad::shared_silero_model();
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  std::size_t speech = 0;
  for (auto _ : state) {
    auto detector = (*model)->new_detector(16000, kFrame);
    speech = 0;
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
      auto p = (*detector)->probability(std::span<const float>(samples.data() + at, kFrame));
      speech += p && *p > 0.4f ? 1 : 0;
    }
    benchmark::DoNotOptimize(speech);
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["speech_frames"] = static_cast<double>(speech);
}
BENCHMARK(BM_SileroDetector60s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one session of the same model, every frame with new input values and outputs the
// runtime allocates, as the C API's examples do it.
void BM_SileroPlainRun60s(benchmark::State& state) {
  const auto& samples = audio60s();
  auto runtime = vad::OnnxRuntime::load();
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  const OrtApi& api = (*runtime)->api();
  auto check = [&](OrtStatus* status) {
    const std::string e = (*runtime)->take_error(status);
    if (!e.empty()) state.SkipWithError(e.c_str());
    return e.empty();
  };
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  const auto model = vad::embedded_silero_model();
  if (!check(api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bench", &env)) ||
      !check(api.CreateSessionOptions(&options)) || !check(api.SetIntraOpNumThreads(options, 1)) ||
      !check(api.SetInterOpNumThreads(options, 1)) ||
      !check(api.CreateSessionFromArray(env, model.data(), model.size(), options, &session)) ||
      !check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) {
    return;
  }
  const char* inputs[] = {"input", "state", "sr"};
  const char* outputs[] = {"output", "stateN"};
  std::size_t speech = 0;
  for (auto _ : state) {
    std::vector<float> input(64 + kFrame, 0.0f);
    std::vector<float> recurrent(256, 0.0f);
    std::int64_t rate = 16000;
    speech = 0;
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
      std::copy_n(samples.begin() + static_cast<long>(at), kFrame, input.begin() + 64);
      const std::array<std::int64_t, 2> input_dims{1, 64 + kFrame};
      const std::array<std::int64_t, 3> state_dims{2, 1, 128};
      OrtValue* values[3] = {};
      (void)check(api.CreateTensorWithDataAsOrtValue(
          memory, input.data(), input.size() * 4, input_dims.data(), 2,
          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &values[0]));
      (void)check(
          api.CreateTensorWithDataAsOrtValue(memory, recurrent.data(), 256 * 4, state_dims.data(),
                                             3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &values[1]));
      (void)check(api.CreateTensorWithDataAsOrtValue(
          memory, &rate, sizeof rate, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &values[2]));
      OrtValue* results[2] = {};
      if (check(api.Run(session, nullptr, inputs, values, 3, outputs, 2, results))) {
        float* p = nullptr;
        float* next = nullptr;
        (void)check(api.GetTensorMutableData(results[0], reinterpret_cast<void**>(&p)));
        (void)check(api.GetTensorMutableData(results[1], reinterpret_cast<void**>(&next)));
        speech += *p > 0.4f ? 1 : 0;
        std::copy_n(next, 256, recurrent.begin());
        std::copy(input.end() - 64, input.end(), input.begin());
      }
      for (OrtValue* v : values) api.ReleaseValue(v);
      for (OrtValue* v : results) api.ReleaseValue(v);
    }
    benchmark::DoNotOptimize(speech);
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["speech_frames"] = static_cast<double>(speech);
  api.ReleaseMemoryInfo(memory);
  api.ReleaseSession(session);
  api.ReleaseSessionOptions(options);
  api.ReleaseEnv(env);
}
BENCHMARK(BM_SileroPlainRun60s)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh copy of the recording for each run, made outside the timing.
void copy_recording(const fs::path& to) {
  fs::copy_file(recording10s(), to, fs::copy_options::overwrite_existing);
}

// Times the gate on `path`, which `prepare` lays out again before each run (outside the timing).
void time_gate(benchmark::State& state, const fs::path& path,
               const std::function<bool()>& prepare) {
  if (auto model = vad::shared_silero_model(); !model) {  // loaded once per process
    state.SkipWithError(model.error().c_str());
    return;
  }
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!prepare()) {
      state.SkipWithError("the recording could not be written");
      return;
    }
    state.ResumeTiming();
    auto gated = dictation::gate_and_trim_wav_file(path, "#bench");
    if (!gated || !*gated) {
      state.SkipWithError("the recording was not gated in");
      return;
    }
    kept = fs::file_size(path);
  }
  state.counters["kept_s"] = static_cast<double>(kept - 44) / 32000.0;
}

void BM_GateAndTrim10s(benchmark::State& state) {
  const fs::path path = work_dir() / "gate.wav";
  time_gate(state, path, [&] {
    copy_recording(path);
    return true;
  });
}
BENCHMARK(BM_GateAndTrim10s)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recording as the recorder leaves it: written in 10 ms buffers, judged for speech while it is
// written, published.
bool record_as_the_recorder_does(const fs::path& to) {
  static const std::vector<float> samples = testing::wav_floats(recording10s());
  auto wav = dictation::create_pending_wav(to, vad::loaded_silero_detector_factory());
  if (!wav) return false;
  dictation::RecorderShared shared(false);
  for (std::size_t at = 0; at < samples.size(); at += 160) {
    const auto end = samples.begin() + static_cast<long>(std::min(at + 160, samples.size()));
    std::vector<float> buffer(samples.begin() + static_cast<long>(at), end);
    if (!dictation::write_processed_samples(std::move(buffer), shared, nullptr, *wav)) return false;
  }
  return dictation::publish_recorded_wav(std::move(*wav)).ok();
}

// The gate after a recording the recorder judged while capturing it: it checks that the file holds
// what was judged and rewrites the kept stretch.
void BM_GateRecorded10s(benchmark::State& state) {
  const fs::path path = work_dir() / "recorded.wav";
  time_gate(state, path, [&] {
    fs::remove(path);  // the finalizer deletes each recording once transcribed
    return record_as_the_recorder_does(path);
  });
}
BENCHMARK(BM_GateRecorded10s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same file read whole and written back beside itself, then renamed over it.
void BM_ReadAndRewrite10s(benchmark::State& state) {
  const fs::path path = work_dir() / "copy.wav";
  fs::path partial = path;
  partial += ".partial";
  for (auto _ : state) {
    state.PauseTiming();
    copy_recording(path);
    state.ResumeTiming();
    auto wav = util::read_wav_pcm16(path);
    std::vector<float> floats(wav->samples.size());
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = wav->samples[i] / 32768.0f;
    auto writer = dictation::Pcm16WavWriter::start(dictation::open_new_partial_file(partial),
                                                   dictation::kRecordingWriteBuffer);
    if (!writer || !writer->write_samples(floats) || !writer->finalize() ||
        std::rename(partial.c_str(), path.c_str()) != 0) {
      state.SkipWithError("rewrite failed");
      return;
    }
  }
}
BENCHMARK(BM_ReadAndRewrite10s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSileroModel(benchmark::State& state) {
  for (auto _ : state) {
    auto model = vad::SileroModel::load();
    if (!model) {
      state.SkipWithError(model.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(model->get());
  }
}
BENCHMARK(BM_LoadSileroModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
