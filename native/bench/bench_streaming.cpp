// The live Parakeet run's latency from the end of a spoken segment to its text handed to the
// typing, against the fake sherpa-onnx-like server (a real process answering at once):
// - BM_SegmentEndToTyped: one run over 50 utterances (20 speech windows, then the 14 silent
//   windows that end it, one 32 ms chunk per receive, previews off so only the endpoint counts).
//   The clock starts when the chunk holding the last silent window is handed to the run and stops
//   when the committed text reaches the typing callback; median_ms is the median of the 50.
// - BM_BareRequest: the baseline, one request of the same utterance (17,408 samples) over a kept
//   connection, measured in the same process.
// - BM_SegmentEndToWindow: the same run with the pipeline's typing (type_text_guarded, XTest) into
//   kelo_text_target on a private Xvfb with openbox and the keyboard hook running; the clock stops
//   when the window reports that its text has reached the segment's committed length
//   (median_ms), beside the time to the typing call (median_handoff_ms) in the same run.
// The detector is scripted (the model's own cost is in bench_vad); BM_SegmentEndToTyped's typing
// callback only notes the time (keyboard output alone is measured by bench_typing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <vector>

#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_state.h"
#include "dictation/streaming/live_parakeet.h"
#include "dictation/typing/guarded_typing.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "engines/parakeet/parakeet_client.h"
#include "engines/parakeet/streaming_session.h"
#include "fake_parakeet_bench_server.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "support/private_x_server.h"
#include "support/scripted_detector.h"
#include "support/text_target_process.h"
#include "typing_desk.h"

namespace {
namespace fs = std::filesystem;
using namespace kelo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSegments = 50;
constexpr std::size_t kSpeechWindows = 20;
constexpr std::size_t kSilentWindows = 14;

// Hands out one window per receive and notes when each utterance's last window left.
class TimedChannel final : public engines::LiveSampleSource {
 public:
  std::vector<Clock::time_point> ends;
  util::Received<std::vector<float>> recv_for(std::chrono::milliseconds) override {
    if (next_ == kSegments * (kSpeechWindows + kSilentWindows)) {
      return {util::RecvStatus::Closed, std::nullopt};
    }
    ++next_;
    if (next_ % (kSpeechWindows + kSilentWindows) == 0) ends.push_back(Clock::now());
    std::vector<float> chunk(512);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 64) / 128;
    return {util::RecvStatus::Received, std::move(chunk)};
  }
  util::Received<std::vector<float>> try_recv() override {
    return {util::RecvStatus::Empty, std::nullopt};
  }
  std::uint64_t dropped_chunks() const override { return 0; }
  std::uint64_t queued_chunks() const override { return 0; }
  std::size_t capacity() const override { return 256; }

 private:
  std::size_t next_ = 0;
};

struct Engine {
  bench::FakeParakeetServer server{std::vector<std::string>{"--text", "segment text"}};
  core::AppHandle handle{std::make_shared<util::Runtime>()};
  std::shared_ptr<engines::EngineState> state = std::make_shared<engines::EngineState>();
  Engine() {
    state->parakeet_port.store(server.port);
    handle.manage(state);
  }
};

void BM_SegmentEndToTyped(benchmark::State& state) {
  Engine engine;
  std::vector<float> script;
  for (std::size_t s = 0; s < kSegments; ++s) {
    script.insert(script.end(), kSpeechWindows, 0.9f);
    script.insert(script.end(), kSilentWindows, 0.1f);
  }
  std::vector<double> medians;
  for (auto _ : state) {
    TimedChannel channel;
    std::vector<Clock::time_point> typed;
    engines::StreamingRunOptions options;
    options.vad.detector = testing::scripted_detectors(script);
    options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
    options.decode.ensure_server = [](core::AppHandle&) -> util::Status { return {}; };
    options.decode.type_text = [&](std::string_view, engines::LiveTypingMode mode) {
      if (mode == engines::LiveTypingMode::CommittedSegment) typed.push_back(Clock::now());
    };
    auto result = engines::run_parakeet_streaming_session(
        engine.handle, 0, channel, std::make_shared<std::atomic<bool>>(false), options);
    if (result.error || typed.size() != kSegments || channel.ends.size() != kSegments) {
      state.SkipWithError(result.error ? result.error->c_str() : "segments went missing");
      break;
    }
    std::vector<double> latencies;
    for (std::size_t i = 0; i < kSegments; ++i) {
      latencies.push_back(
          std::chrono::duration<double, std::milli>(typed[i] - channel.ends[i]).count());
    }
    std::nth_element(latencies.begin(), latencies.begin() + kSegments / 2, latencies.end());
    medians.push_back(latencies[kSegments / 2]);
  }
  if (!medians.empty()) {
    std::sort(medians.begin(), medians.end());
    state.counters["median_ms"] = medians[medians.size() / 2];
  }
}
BENCHMARK(BM_SegmentEndToTyped)->Unit(benchmark::kMillisecond)->Iterations(5);

double median_of(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// When the window's text first reached each of `lengths` (its "len" lines, in order).
std::vector<Clock::time_point> arrivals(const std::string& output,
                                        const std::vector<long>& lengths) {
  std::vector<Clock::time_point> out;
  for (auto at = output.find("\nlen "); at != std::string::npos && out.size() < lengths.size();
       at = output.find("\nlen ", at + 1)) {
    long n = 0;
    long long ns = 0;
    if (std::sscanf(output.c_str() + at + 1, "len %ld %lld", &n, &ns) != 2) continue;
    while (out.size() < lengths.size() && n >= lengths[out.size()]) {
      out.push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
    }
  }
  return out;
}

void BM_SegmentEndToWindow(benchmark::State& state) {
  Engine engine;
  bench::TypingDesk desk;
  if (!desk.open(state)) return;
  auto& target = *desk.target;
  auto simulator = std::make_shared<dictation::KeyboardSimulator>(
      platform::create_keyboard_output(desk.output_options()),
      platform::create_desktop_focus(desk.x.display()),
      desk.held_keys());
  auto session = std::make_shared<dictation::SessionState>(false);
  engine.handle.manage<dictation::SessionState>(session);
  engine.handle.manage<dictation::KeyboardSimulator>(simulator);

  std::vector<float> script;
  for (std::size_t s = 0; s < kSegments; ++s) {
    script.insert(script.end(), kSpeechWindows, 0.9f);
    script.insert(script.end(), kSilentWindows, 0.1f);
  }
  // "segment text", joined by one space: the window's length once each segment is typed.
  std::vector<long> lengths;
  for (std::size_t s = 1; s <= kSegments; ++s) lengths.push_back(static_cast<long>(13 * s - 1));
  std::vector<double> medians, handoff_medians;
  for (auto _ : state) {
    const std::uint64_t generation = session->session_generation.fetch_add(1) + 1;
    session->typed_so_far.lock()->text.clear();
    *session->start_window.lock() = dictation::capture_foreground_target(simulator->focus());
    session->is_recording = true;
    session->live_typing_active = true;
    const std::size_t output_before = target.output().size();

    TimedChannel channel;
    std::vector<Clock::time_point> handed;
    engines::StreamingRunOptions options;
    options.vad.detector = testing::scripted_detectors(script);
    options.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
    options.decode.ensure_server = [](core::AppHandle&) -> util::Status { return {}; };
    options.decode.type_text = [&](std::string_view text, engines::LiveTypingMode mode) {
      if (mode == engines::LiveTypingMode::CommittedSegment) handed.push_back(Clock::now());
      (void)dictation::type_text_guarded(engine.handle, generation, text,
                                         dictation::live_typing_mode(mode));
    };
    auto result = engines::run_parakeet_streaming_session(
        engine.handle, generation, channel, std::make_shared<std::atomic<bool>>(false), options);
    if (result.error || handed.size() != kSegments || channel.ends.size() != kSegments) {
      state.SkipWithError(result.error ? result.error->c_str() : "segments went missing");
      break;
    }
    std::vector<Clock::time_point> arrived;
    const auto limit = Clock::now() + std::chrono::seconds(30);
    do {
      usleep(5000);
      arrived = arrivals(target.output().substr(output_before), lengths);
    } while (arrived.size() < kSegments && Clock::now() < limit);
    if (arrived.size() != kSegments) {
      state.SkipWithError("the typed text did not reach the window whole");
      break;
    }
    std::vector<double> latencies, handoffs;
    for (std::size_t i = 0; i < kSegments; ++i) {
      latencies.push_back(
          std::chrono::duration<double, std::milli>(arrived[i] - channel.ends[i]).count());
      handoffs.push_back(
          std::chrono::duration<double, std::milli>(handed[i] - channel.ends[i]).count());
    }
    medians.push_back(median_of(latencies));
    handoff_medians.push_back(median_of(handoffs));

    state.PauseTiming();
    session->is_recording = false;
    target.clear();
    const auto cleared = Clock::now() + std::chrono::seconds(10);
    while (target.last_change().first != 0 && Clock::now() < cleared) usleep(5000);
    state.ResumeTiming();
  }
  if (!medians.empty()) {
    state.counters["median_ms"] = median_of(medians);
    state.counters["median_handoff_ms"] = median_of(handoff_medians);
  }
}
BENCHMARK(BM_SegmentEndToWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareRequest(benchmark::State& state) {
  Engine engine;
  engines::ParakeetConnection connection;
  connection.app = &engine.handle;
  connection.stop = std::make_shared<std::atomic<bool>>(false);
  // The same samples as one endpoint of the run.
  std::vector<float> samples((kSpeechWindows + kSilentWindows) * 512);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 64) / 128;
  for (auto _ : state) {
    auto text = engines::request_parakeet_preview(connection, samples);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  engines::close_parakeet_connection(connection);
}
BENCHMARK(BM_BareRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
