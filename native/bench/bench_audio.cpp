// Audio capture figures.
// - The resampler converting 48 kHz stereo to 16 kHz mono, fed in 10 ms buffers as the recorder
//   feeds it, on one thread, beside sox (single-threaded, its default quality) converting the same
//   input file in the same run. Counter "x_realtime": seconds of audio converted per second.
// - The time from start_audio_recorder to the first captured buffer reaching the owner thread, on
//   the sound server's default microphone (run under test.sh's PulseAudio, or any other).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "core/app_handle.h"
#include "dictation/audio/audio_recorder.h"
#include "dictation/audio/resampler.h"
#include "dictation/session/session_state.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace kelo;
using Clock = std::chrono::steady_clock;

// Scales both the input length and the x_realtime counters of the two converters, so changing it
// keeps their figures comparable.
constexpr double kSeconds = 60.0;
constexpr std::uint32_t kRate = 48000;

// 60 s of 48 kHz stereo: a sweep plus noise, so the filter never sees trivial input.
const std::vector<float>& input() {
  // Built once and shared: the fixed seed and the single copy mean the resampler and sox convert
  // the very same samples. Both callers fetch it before their timed loop.
  static const std::vector<float> samples = [] {
    std::vector<float> out(static_cast<std::size_t>(kSeconds * kRate) * 2);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // The phase (200 + 50t)t has the slope 200 + 100t, so the tone climbs from 200 Hz to 6200 Hz
      // over 60 s and stays under the 8 kHz limit of 16 kHz output. With the noise the peak is
      // 0.45, well inside full scale.
      const float tone = static_cast<float>(0.4 * std::sin(2.0 * M_PI * (200.0 + 50.0 * t) * t));
      // Noise is drawn separately for left and right, so the two channels differ and the mix to
      // mono has real work to do.
      out[2 * i] = tone + noise(rng);
      out[2 * i + 1] = tone + noise(rng);
    }
    return out;
  }();
  return samples;
}

void BM_Resampler48kStereoTo16kMono(benchmark::State& state) {
  const auto& samples = input();
  constexpr std::size_t kBuffer = 480 * 2;  // 10 ms
  std::vector<float> output;
  // 960,000 samples are expected, plus a little room. clear() keeps the capacity, so later passes
  // reuse the same memory.
  output.reserve(static_cast<std::size_t>(kSeconds * 16000) + 16);
  for (auto _ : state) {
    // A new resampler for each pass keeps the end of one pass out of the start of the next; making
    // it is part of the timed figure.
    auto resampler = dictation::new_resampler(2, kRate);
    output.clear();
    for (std::size_t at = 0; at < samples.size(); at += kBuffer) {
      // 5,760,000 floats make exactly 6000 buffers of 960; the minimum matters only if the length
      // stops being a multiple of that.
      const std::size_t n = std::min(kBuffer, samples.size() - at);
      dictation::resample_to_16k(*resampler, std::span<const float>(samples.data() + at, n),
                                 output);
    }
    dictation::flush_resampler(*resampler, output);
    benchmark::DoNotOptimize(output.data());
  }
  // kIsRate divides by the elapsed time: 10 passes in 0.5 s give 600 / 0.5 = 1200 times real time.
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resampler48kStereoTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sox48kStereoTo16kMono(benchmark::State& state) {
  testing::TempDir dir;
  const auto raw = dir / "input.f32";
  {
    const auto& samples = input();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before sox opens it.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  const auto out = dir / "output.f32";
  for (auto _ : state) {
    // The figure includes starting the process and its file reads and writes, which the in-process
    // resampler does not have.
    testing::ChildProcess sox({"sox", "--single-threaded", "-t", "f32", "-r", "48000", "-c", "2",
                               raw.string(), "-t", "f32", "-r", "16000", "-c", "1", out.string()});
    if (sox.wait_for(std::chrono::minutes(2)) != 0) {
      state.SkipWithError("sox failed");
      return;
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is needed here: the work happens in a child process, whose CPU time is not counted for
// this thread.
BENCHMARK(BM_Sox48kStereoTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waits for the owner thread to take its first buffer.
struct FirstBuffer {
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<Clock::time_point> at;
  void mark() {
    std::lock_guard lock(mutex);
    // Later buffers call this too; only the first one sets the time.
    if (!at) at = Clock::now();
    seen.notify_all();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex);
    // The predicate covers a buffer that arrived before the wait began. After 10 s without one,
    // the result is empty.
    seen.wait_for(lock, std::chrono::seconds(10), [&] { return at.has_value(); });
    return at;
  }
};

void BM_StartToFirstCapturedBuffer(benchmark::State& state) {
  if (std::getenv("PULSE_SERVER") == nullptr && std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    state.SkipWithError("needs a sound server");
    return;
  }
  core::AppHandle app(std::make_shared<util::Runtime>());
  dictation::SessionState session(false);
  testing::TempDir dir;
  double start_ms = 0;
  for (auto _ : state) {
    // The callback holds its own reference, so a late call still finds a live object after this
    // iteration has ended.
    auto first = std::make_shared<FirstBuffer>();
    dictation::AudioServices services;
    services.host = platform::default_audio_host();
    services.before_chunk = [first] { first->mark(); };
    dictation::RecorderRequest request;
    request.wav_path = dir / "bench.wav";
    const auto t0 = Clock::now();
    auto started = dictation::start_audio_recorder(
        session.recorder, session.recorder_start_in_progress, request, app, services);
    // Taken before the error check, so start_returned_ms covers the start call alone, without the
    // wait for audio.
    const auto t1 = Clock::now();
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    // The result is checked only after the recorder is cancelled, so a timeout does not leave it
    // running.
    const auto at = first->wait();
    (void)dictation::finish_audio_recorder(session.recorder, dictation::RecorderCommand::Cancel);
    if (!at) {
      state.SkipWithError("no buffer arrived within 10 s");
      return;
    }
    // Only start to first buffer counts; set-up and cancelling stay out of the reported time.
    state.SetIterationTime(std::chrono::duration<double>(*at - t0).count());
    start_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  state.counters["start_returned_ms"] = start_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstCapturedBuffer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
