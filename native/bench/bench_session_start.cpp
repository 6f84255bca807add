// Hotkey press to the recorder's first captured buffer, through the real recording session: the
// X11 keyboard hook on a private Xvfb (openbox, a focused GTK window as the user's application)
// calls the session's entry points as start-up wires them, and the session captures the typing
// target and layout, loads the settings and starts the PulseAudio recorder on the sound server's
// default microphone. The press is Alt+V sent through XTest on a connection of the benchmark's own
// (what xdotool does, without its start-up inside the measured time): Alt goes down, then the clock
// starts and V goes down. The end is the first buffer PulseAudio hands to the recorder's stream
// callback (the audio host the session uses is the system's, wrapped so each stream's data callback
// first notes the time); beside it, when the recorder's owner thread takes that buffer from its
// queue (the recorder's `before_chunk` seam). A first session and stream warm up uncounted. Each
// session is then released as a tap, which discards it (the short-press limit is raised so every
// release is one), and the next starts once the recorder's thread has ended. Settings: the
// defaults, no live preview; no overlay window.
//
// Baseline, in the same run and interleaved round by round: a bare libpulse stream (pa_simple, the
// recorder's 10 ms fragment, the default source) from opening to its first buffer read.
//
// Counters (ms): session_median/_p99 (press to the first captured buffer), taken_median/_p99
// (press to the owner thread taking it), baseline_median/_p99, median_ratio (session / baseline),
// and the session's parts by median: press_to_hook (X server and hook thread), hook_to_recorder
// (task start, typing target and layout, settings, up to the recorder's start; the time the
// session logs "Starting audio recording") and recorder_to_buffer (device open, stream start,
// first buffer captured). KELO_BENCH_SESSIONS sets the number of sessions (default 50).
//
// Run it on the test desktop (PulseAudio with the virtual microphone kept rendering in 10 ms
// blocks; the benchmark starts its own Xvfb):
//   cmake --build build --target bench_session_start
//   scripts/bench-env.sh build/bench/bench_session_start
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <stdlib.h>

#include <cstdlib>

#include "dictation/audio/audio_services.h"
#include "dictation/session/session_services.h"
#include "platform/audio_capture.h"
#include "session_bench_support.h"
#include "settings/settings.h"
#include "support/private_x_server.h"
#include "support/temp_dir.h"
#include "support/text_target_process.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using namespace kelo;
using bench::Clock;
using bench::ms_between;
using bench::percentile;
using namespace std::chrono_literals;

// Marks the first buffer after each arming; one relaxed load per buffer otherwise.
struct FirstBufferProbe {
  std::atomic<bool> armed{false};
  bench::Marks seen;
  void on_buffer() {
    if (armed.load(std::memory_order_relaxed) && armed.exchange(false)) seen.mark();
  }
};

// The system's audio host as it is, with every stream's data callback first telling the probe:
// the moment PulseAudio hands a captured buffer to Kelo.
class ObservedDevice final : public platform::InputDevice {
 public:
  ObservedDevice(std::unique_ptr<platform::InputDevice> device,
                 std::shared_ptr<FirstBufferProbe> probe)
      : device_(std::move(device)), probe_(std::move(probe)) {}
  util::Result<std::string> name() const override { return device_->name(); }
  util::Result<platform::InputConfig> default_input_config() const override {
    return device_->default_input_config();
  }
  util::Result<std::unique_ptr<platform::InputStream>> build_input_stream(
      const platform::InputConfig& config, platform::InputDataCallback on_data,
      platform::InputErrorCallback on_error) const override {
    return device_->build_input_stream(
        config,
        [probe = probe_, on_data = std::move(on_data)](const platform::InputSamples& samples) {
          probe->on_buffer();
          on_data(samples);
        },
        std::move(on_error));
  }

 private:
  std::unique_ptr<platform::InputDevice> device_;
  std::shared_ptr<FirstBufferProbe> probe_;
};

class ObservedHost final : public platform::AudioHost {
 public:
  explicit ObservedHost(std::shared_ptr<FirstBufferProbe> probe)
      : host_(platform::default_audio_host()), probe_(std::move(probe)) {}
  util::Result<std::vector<std::unique_ptr<platform::InputDevice>>> input_devices() override {
    auto devices = host_->input_devices();
    if (!devices) return devices;
    for (auto& device : *devices)
      device = std::make_unique<ObservedDevice>(std::move(device), probe_);
    return devices;
  }
  util::Result<std::unique_ptr<platform::InputDevice>> default_input_device() override {
    auto device = host_->default_input_device();
    if (!device || !*device) return device;
    return std::unique_ptr<platform::InputDevice>(
        std::make_unique<ObservedDevice>(std::move(*device), probe_));
  }

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::shared_ptr<FirstBufferProbe> probe_;
};

// A bare libpulse stream on the default source: open, first fragment read, closed. Milliseconds,
// or none with the error text in `error`.
std::optional<double> bare_stream_first_buffer(std::string& error) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
  int code = 0;
  const auto started = Clock::now();
  pa_simple* stream = pa_simple_new(nullptr, "kelo-bench", PA_STREAM_RECORD, nullptr, "baseline",
                                    &spec, nullptr, &attr, &code);
  if (stream == nullptr) {
    error = pa_strerror(code);
    return std::nullopt;
  }
  std::vector<char> buffer(attr.fragsize);
  const int read = pa_simple_read(stream, buffer.data(), buffer.size(), &code);
  const auto got = Clock::now();
  pa_simple_free(stream);
  if (read < 0) {
    error = pa_strerror(code);
    return std::nullopt;
  }
  return ms_between(started, got);
}

void BM_HotkeyPressToFirstBuffer(benchmark::State& state) {
  bench::SessionBenchDesk desk;
  if (!desk.problem.empty()) {
    state.SkipWithError(desk.problem.c_str());
    return;
  }
  const testing::TempDir& home = desk.home;
  const std::string display = desk.x->display();

  bench::LogLineClock log;
  // Before the desktop: its tasks read the settings until it shuts its runtime down.
  settings::Settings settings = settings::default_settings();
  settings.streaming_enabled = false;
  bench::DictationDesktop desktop(display);
  auto captured = std::make_shared<FirstBufferProbe>();
  auto taken = std::make_shared<FirstBufferProbe>();
  auto audio = std::make_shared<dictation::AudioServices>();
  audio->host = std::make_shared<ObservedHost>(captured);
  audio->before_chunk = [taken] { taken->on_buffer(); };
  desktop.app.manage<dictation::AudioServices>(audio);

  auto services = std::make_shared<dictation::SessionServices>();
  services->load_settings = [&settings]() -> util::Result<settings::Settings> {
    return settings::clone_settings(settings);
  };
  services->recordings_dir = [&home]() -> util::Result<std::filesystem::path> {
    return home.path();
  };
  services->timings.short_press = std::chrono::hours(1);  // every release discards the session
  desktop.app.manage<dictation::SessionServices>(services);

  if (auto started = desktop.start(); !started) {
    state.SkipWithError(("the keyboard hook did not start: " + started.error()).c_str());
    return;
  }
  Display* sender = XOpenDisplay(display.c_str());
  const KeyCode alt = XKeysymToKeycode(sender, XStringToKeysym("Alt_L"));
  const KeyCode v = XKeysymToKeycode(sender, XStringToKeysym("v"));

  std::vector<double> session_ms, baseline_ms, hook_ms, start_ms, recorder_ms, taken_ms;
  std::string failure;
  // Round 0 warms up (first connections, first settings load) and is not counted.
  const int sessions = bench::count_from_env("KELO_BENCH_SESSIONS", 50);
  for (auto _ : state) {
    for (int round = 0; round <= sessions && failure.empty(); ++round) {
      std::string error;
      const auto bare = bare_stream_first_buffer(error);
      if (!bare) {
        failure = "the bare PulseAudio stream failed: " + error;
        break;
      }
      if (round > 0) baseline_ms.push_back(*bare);
      std::this_thread::sleep_for(50ms);

      const std::size_t log_from = log.size();
      captured->armed.store(true);
      taken->armed.store(true);
      XTestFakeKeyEvent(sender, alt, True, CurrentTime);
      XSync(sender, False);
      const auto pressed = Clock::now();
      XTestFakeKeyEvent(sender, v, True, CurrentTime);
      XFlush(sender);
      const auto buffer = captured->seen.wait(static_cast<std::size_t>(round) + 1, 15s);
      const auto queued = taken->seen.wait(static_cast<std::size_t>(round) + 1, 1s);
      const auto hook = desktop.hook_pressed.wait(static_cast<std::size_t>(round) + 1, 1s);
      const auto recorder = log.wait_for("Starting audio recording", log_from, 1s);
      XTestFakeKeyEvent(sender, v, False, CurrentTime);
      XTestFakeKeyEvent(sender, alt, False, CurrentTime);
      XFlush(sender);
      if (!buffer || !queued || !hook || !recorder) {
        failure = !hook     ? "the hook did not report the press"
                  : !buffer ? "no buffer was captured within 15 s"
                  : !queued ? "the recorder never took its first buffer"
                            : "the session never started the recorder";
        break;
      }
      if (round > 0) {
        session_ms.push_back(ms_between(pressed, *buffer));
        hook_ms.push_back(ms_between(pressed, *hook));
        start_ms.push_back(ms_between(*hook, *recorder));
        recorder_ms.push_back(ms_between(*recorder, *buffer));
        taken_ms.push_back(ms_between(pressed, *queued));
      }
      if (!desktop.hook_released.wait(static_cast<std::size_t>(round) + 1, 5s) ||
          !bench::wait_until([&] { return desktop.session_idle(); }, 15s)) {
        failure = "the session did not end after the release";
        break;
      }
      std::this_thread::sleep_for(150ms);  // a person's next press is far away
    }
  }
  XCloseDisplay(sender);
  if (!failure.empty()) {
    state.SkipWithError((failure + "\n" + log.tail(20)).c_str());
    return;
  }
  state.counters["sessions"] = static_cast<double>(session_ms.size());
  state.counters["session_median_ms"] = percentile(session_ms, 0.5);
  state.counters["session_p99_ms"] = percentile(session_ms, 0.99);
  state.counters["baseline_median_ms"] = percentile(baseline_ms, 0.5);
  state.counters["baseline_p99_ms"] = percentile(baseline_ms, 0.99);
  state.counters["median_ratio"] = percentile(session_ms, 0.5) / percentile(baseline_ms, 0.5);
  state.counters["press_to_hook_ms"] = percentile(hook_ms, 0.5);
  state.counters["hook_to_recorder_ms"] = percentile(start_ms, 0.5);
  state.counters["recorder_to_buffer_ms"] = percentile(recorder_ms, 0.5);
  state.counters["taken_median_ms"] = percentile(taken_ms, 0.5);
  state.counters["taken_p99_ms"] = percentile(taken_ms, 0.99);
}
BENCHMARK(BM_HotkeyPressToFirstBuffer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
