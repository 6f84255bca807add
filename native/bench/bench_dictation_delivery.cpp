// Kelo's own time from the hotkey release to the last character in the window, for a 10 s
// dictation, broken down by stage, for both deliveries: typed (live typing on) and pasted (the
// default). Everything is the product's but the recogniser: the X11 keyboard hook on a private
// Xvfb (openbox) with the session's entry points as start-up wires them (and the voice-activity
// warm-up start-up runs), the PulseAudio recorder on the sound server's default microphone (an
// espeak-ng text of about 9 s plays into it through the virtual speaker), the stop, the
// voice-activity gate and trim of the WAV, the cloud client against a loopback stub of an
// OpenAI-compatible service (the custom server provider; it checks it got a recording and answers
// a known 30-word sentence at once), the normaliser and filter, and the delivery into a focused
// GTK entry (kelo_text_target, which stamps each change of its text): typing through XTest, or the
// GTK clipboard (a GTK main loop on a thread of this process, as the shell runs it) and the paste
// chord. Before each pasted dictation another program takes the clipboard with a sentence offered
// under a GTK editor's six text targets, so the saved copy is read from a real owner; the window has
// pasted from such a program once before the first dictation, and the stub has taken uploads of
// the same shape from curl (a service in use is warm). No overlay.
//
// Alt+V goes down through XTest; 10 s later the clock starts and V and Alt go up. Stages, by the
// times the product shows: its log lines (the logger writes each to standard error at once; the
// benchmark reads them from a pipe and stamps them on arrival), the session's service seams (the
// gate and the cloud transcriber, each wrapped around the product's own function), the clipboard
// (wrapped around the GTK one) and the paste chord (wrapped around the keyboard simulator's):
//   release_to_hook       XTest release to the hook's callback
//   hook_to_stop          the release task up to "Finalizing recording session"
//   recorder_stop         recorder stop, its 160 ms tail, drain and WAV publication
//                         ("stop_recording result")
//   finalize_start        the finalizer task and its settings load, up to the gate
//   vad_gate              the gate and trim of the WAV
//   to_cloud_call         gate to the cloud transcriber's start (its task)
//   request_send          to the stub holding the whole request (WAV read, HTTP client, multipart,
//                         upload over loopback)
//   stub_answer           the stub's own time (subtracted from Kelo's time)
//   response_parse        stub answer to the cloud call's return (receive and JSON parse)
//   normalise             cloud return to "Final result" (recording removed, normaliser)
// Typed:
//   typing_to_last_char   "Final result" to the window's last change (filter, guarded typing)
// Pasted:
//   to_write              "Final result" to the clipboard write (focus and window class, the saved
//                         copy of the clipboard when it is taken here)
//   snapshot              the last read of the user's clipboard for the saved copy (wherever it
//                         was taken: on the path above, or while the recogniser worked)
//   write                 putting the transcript on the clipboard (the GTK main loop takes it)
//   chord                 write done to the chord sent (the focus checked again, the chord)
//   chord_to_text         chord sent to the window's last change (the window asks Kelo's GTK
//                         main loop for the text and inserts it)
// Counters (ms, medians over the dictations): each stage;
//   tail_to_recogniser    "Finalizing recording session" to the cloud call less the 160 ms tail:
//                         Kelo's own time from the end of the tail to the recogniser call (the stop
//                         job's start, the drain and publication, the finalizer, the gate)
//   release_to_text       release to the last character less the tail and stub_answer (also its
//                         90th percentile); the pasted figure ends with the text in the window, the
//                         400 ms before the clipboard is put back come after it
//   first_dictation       release_to_text of the first dictation of the process
//   first_vs_rest         first_dictation / the median of the others
//   text_equal            1 when the window held exactly the stub's sentence every time
// KELO_BENCH_DICTATIONS sets the number of dictations per delivery (default 8; each takes about
// 11 s); KELO_BENCH_VERBOSE=1 prints each one's stages and log lines.
//
// Run it on the test desktop (PulseAudio with the virtual microphone; the benchmark starts its own
// Xvfb):
//   cmake --build build --target bench_dictation_delivery
//   scripts/bench-env.sh build/bench/bench_dictation_delivery
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "dictation/clipboard/clipboard_access.h"
#include "dictation/clipboard/gtk_test_desktop.h"
#include "dictation/session/session_services.h"
#include "dictation/vad/vad_gate.h"
#include "engines/cloud/ai_client.h"
#include "session_bench_support.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/private_x_server.h"
#include "support/speech_audio.h"
#include "support/stub_http_server.h"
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

constexpr auto kDictation = 10s;
constexpr auto kStopTail = 160ms;
constexpr const char* kSpoken =
    "Please write down that the meeting with the design team moves to Thursday afternoon, and "
    "that everyone should bring the latest figures.";
constexpr const char* kAnswer =
    "Please write down that the meeting with the design team moves to Thursday afternoon, and "
    "that everyone should bring the latest figures for the second quarter.";
constexpr const char* kUserClipboard = "A sentence the user copied before dictating.";
constexpr const char* kServiceWarmUp = "/warm-up";
const char* const kGtkTextTargets[] = {"UTF8_STRING", "TEXT",       "COMPOUND_TEXT",
                                       "STRING",      "text/plain", "text/plain;charset=utf-8"};

enum class Delivery { kTyped, kPasted };

// Seam entry and exit times, one pair per call.
struct SeamTimes {
  bench::Marks in, out;
};

// The GTK clipboard, the saved copy's reads and the transcript's write stamped.
class StampedClipboard final : public platform::Clipboard {
 public:
  explicit StampedClipboard(std::shared_ptr<platform::Clipboard> inner)
      : inner_(std::move(inner)) {}
  util::Result<platform::ClipboardContents> read(platform::Selection selection,
                                                 const platform::TargetChooser& choose) override {
    const auto in = Clock::now();
    auto contents = inner_->read(selection, choose);
    reads.in.mark_at(in);
    reads.out.mark();
    return contents;
  }
  util::Result<std::string> read_text(platform::Selection selection) override {
    return inner_->read_text(selection);
  }
  util::Status write(platform::ClipboardWrite contents) override {
    const bool transcript = !contents.storable;  // what is put back is offered to a manager
    const auto in = Clock::now();
    auto written = inner_->write(std::move(contents));
    if (transcript) {
      writes.in.mark_at(in);
      writes.out.mark();
    }
    return written;
  }
  util::Status clear() override { return inner_->clear(); }
  platform::WindowId owner(platform::Selection selection) override {
    return inner_->owner(selection);
  }
  std::optional<std::uint64_t> owner_changes(platform::Selection selection) override {
    return inner_->owner_changes(selection);
  }

  SeamTimes reads, writes;

 private:
  std::shared_ptr<platform::Clipboard> inner_;
};

long characters(const std::string& utf8) {
  long n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void run_dictations(benchmark::State& state, Delivery delivery) {
  testing::GtkTestDesktop* gtk = nullptr;
  if (delivery == Delivery::kPasted) {
    gtk = testing::GtkTestDesktop::get();
    if (gtk == nullptr) {
      state.SkipWithError("no private X display with GTK");
      return;
    }
  }
  bench::SessionBenchDesk desk(gtk ? gtk->display() : std::string());
  if (!desk.problem.empty()) {
    state.SkipWithError(desk.problem.c_str());
    return;
  }
  const testing::TempDir& home = desk.home;
  testing::TextTargetProcess& target = *desk.target;
  const std::string display = desk.display;
  const auto speech = testing::make_speech_wav(home.path(), "speech", kSpoken, 0.3, 0.2);
  // It stays up after Kelo takes the clipboard, as an editor does (a process ending at that
  // moment would hold a CPU through the paste).
  std::vector<std::string> owner_argv{KELO_CLIPBOARD_PEER, "own", "--stay"};
  {
    const auto text_file = home / "user-clipboard.txt";
    testing::write_file(text_file, kUserClipboard);
    for (const char* t : kGtkTextTargets)
      owner_argv.push_back(std::string(t) + "=" + text_file.string());
  }

  SeamTimes stub_times, gate_times, cloud_times;
  std::atomic<std::size_t> short_uploads{0};
  testing::StubHttpServer stub(
      [&](const testing::RecordedRequest& request, httplib::Response& res) {
        if (request.path == kServiceWarmUp) {
          res.set_content("{}", "application/json");
          return;
        }
        stub_times.in.mark();
        std::size_t audio = 0;
        for (const auto& part : request.parts) {
          if (part.name == "file") audio = part.content.size();
        }
        if (audio < 64000) ++short_uploads;  // under 2 s of 16 kHz 16-bit audio: not the dictation
        res.set_content(nlohmann::json{{"text", kAnswer}}.dump(), "application/json");
        stub_times.out.mark();
      });

  bench::LogLineClock log;
  // Before the desktop: its tasks read the settings until it shuts its runtime down.
  settings::Settings settings = settings::default_settings();
  settings.transcription_mode = "cloud";
  settings.api_provider = "custom";
  settings.custom_api_url = stub.url("/v1");
  settings.api_key = util::SecretString("bench-key");
  settings.streaming_enabled = delivery == Delivery::kTyped;
  bench::DictationDesktop desktop(display);
  auto services = std::make_shared<dictation::SessionServices>();
  services->load_settings = [&settings]() -> util::Result<settings::Settings> {
    return settings::clone_settings(settings);
  };
  services->recordings_dir = [&home]() -> util::Result<std::filesystem::path> {
    return home.path();
  };
  services->local_data_dir = [&home]() -> util::Result<std::filesystem::path> {
    return home / "XDG_DATA_HOME";
  };
  services->gate = [&gate_times](const std::filesystem::path& wav, const std::string& label) {
    gate_times.in.mark();
    auto gated = dictation::gate_and_trim_wav_file(wav, label);
    gate_times.out.mark();
    return gated;
  };
  services->transcribe_cloud = [&cloud_times](core::AppHandle& app,
                                              const engines::CloudTranscriptionRequest& request,
                                              std::stop_token stop) {
    cloud_times.in.mark();
    auto text = engines::transcribe_with_cloud_provider(app.runtime(), request, std::move(stop));
    cloud_times.out.mark();
    return text;
  };
  desktop.app.manage<dictation::SessionServices>(services);
  std::shared_ptr<StampedClipboard> clipboard;
  if (gtk) {
    clipboard = std::make_shared<StampedClipboard>(
        platform::create_gtk_clipboard(testing::GtkTestDesktop::poster()));
    auto access = std::make_shared<dictation::ClipboardAccess>();
    access->clipboard = clipboard;
    desktop.app.manage<dictation::ClipboardAccess>(access);
  }
  if (auto started = desktop.start(settings); !started) {
    state.SkipWithError(("the keyboard hook did not start: " + started.error()).c_str());
    return;
  }
  // A user dictates a moment after start-up, not while it is still loading.
  if (!log.wait_for("Voice-activity model", 0, 60s)) {
    state.SkipWithError("the voice-activity warm-up did not finish");
    return;
  }
  Display* sender = XOpenDisplay(display.c_str());
  const KeyCode alt = XKeysymToKeycode(sender, XStringToKeysym("Alt_L"));
  const KeyCode v = XKeysymToKeycode(sender, XStringToKeysym("v"));
  // The text window has pasted from another program once, as a window the user works in has: its
  // own first transfer of a selection (some milliseconds of GTK in that process) is not Kelo's.
  if (gtk) {
    testing::ChildProcess owner(owner_argv, gtk->child_options());
    const KeyCode control = XKeysymToKeycode(sender, XStringToKeysym("Control_L"));
    bool pasted = testing::wait_until(
        [&] { return gtk->clipboard_as("UTF8_STRING") == kUserClipboard; }, 20s);
    if (pasted) {
      XTestFakeKeyEvent(sender, control, True, CurrentTime);
      XTestFakeKeyEvent(sender, v, True, CurrentTime);
      XTestFakeKeyEvent(sender, v, False, CurrentTime);
      XTestFakeKeyEvent(sender, control, False, CurrentTime);
      XSync(sender, False);
      pasted = bench::wait_until(
          [&] {
            const auto text = target.text();
            return text && *text == kUserClipboard;
          },
          10s);
    }
    if (!pasted) {
      XCloseDisplay(sender);
      state.SkipWithError("the text window did not paste from another program");
      return;
    }
  }

  // The stand-in service has answered uploads of the same shape from another program, one per
  // worker thread of its pool, as a service in use has: the first dictation then pays only for
  // what is Kelo's. (A cold stub spends a few milliseconds more on its first upload.)
  for (int i = 0; i < 16; ++i) {
    testing::ChildProcess upload({"curl", "-s", "-o", "/dev/null", "-F", "model=warm-up", "-F",
                                  "file=@" + speech.string(), stub.url(kServiceWarmUp)});
    if (upload.wait_for(10s) != 0) {
      XCloseDisplay(sender);
      state.SkipWithError("the stand-in service did not take an upload from curl");
      return;
    }
  }

  std::vector<const char*> stage_names = {
      "release_to_hook", "hook_to_stop", "recorder_stop", "finalize_start", "vad_gate",
      "to_cloud_call",   "request_send", "stub_answer",   "response_parse", "normalise"};
  if (delivery == Delivery::kTyped) {
    stage_names.push_back("typing_to_last_char");
  } else {
    for (const char* s : {"to_write", "snapshot", "write", "chord", "chord_to_text"}) {
      stage_names.push_back(s);
    }
  }
  std::map<std::string, std::vector<double>> stages;
  std::vector<double> total_ms, tail_to_recogniser_ms;
  bool text_equal = true;
  std::string failure;
  const long expected = characters(kAnswer);
  const int dictations = bench::count_from_env("KELO_BENCH_DICTATIONS", 8);
  const bool verbose = std::getenv("KELO_BENCH_VERBOSE") != nullptr;
  for (auto _ : state) {
    for (int round = 1; round <= dictations && failure.empty(); ++round) {
      const auto n = static_cast<std::size_t>(round);
      target.clear();
      if (!bench::wait_until([&] { return target.last_change().first == 0; }, 10s)) {
        failure = "the window was not emptied";
        break;
      }
      std::unique_ptr<testing::ChildProcess> owner;
      if (gtk) {
        owner = std::make_unique<testing::ChildProcess>(owner_argv, gtk->child_options());
        if (!testing::wait_until([&] { return gtk->clipboard_as("UTF8_STRING") == kUserClipboard; },
                                 20s)) {
          failure = "the other program did not take the clipboard";
          break;
        }
      }
      const std::size_t reads_before = clipboard ? clipboard->reads.in.count() : 0;
      const std::size_t log_from = log.size();
      XTestFakeKeyEvent(sender, alt, True, CurrentTime);
      XSync(sender, False);
      const auto pressed = Clock::now();
      XTestFakeKeyEvent(sender, v, True, CurrentTime);
      XFlush(sender);
      if (!log.wait_for("Starting audio recording", log_from, 10s)) {
        failure = "the session never started the recorder";
        break;
      }
      testing::ChildProcess playback({"paplay", speech.string()});
      std::this_thread::sleep_until(pressed + kDictation);
      (void)playback.wait_for(5s);

      const auto released = Clock::now();
      XTestFakeKeyEvent(sender, v, False, CurrentTime);
      XTestFakeKeyEvent(sender, alt, False, CurrentTime);
      XFlush(sender);
      const auto closed = log.wait_for("Total processing duration", log_from, 60s);
      const bool idle = bench::wait_until([&] { return desktop.session_idle(); }, 10s);
      // The window may still be taking the keys in (a loaded machine); then a late extra one
      // would still show.
      (void)bench::wait_until([&] { return target.last_change().first >= expected; }, 60s);
      std::this_thread::sleep_for(300ms);
      const auto last = target.last_change();
      const auto hook = desktop.hook_released.wait(n, 1s);
      const auto stop_begin = log.wait_for("Finalizing recording session", log_from, 1s);
      const auto stopped = log.wait_for("stop_recording result = Ok", log_from, 1s);
      const auto normalised = log.wait_for("Final result:", log_from, 1s);
      const auto gate_in = gate_times.in.wait(n, 1s), gate_out = gate_times.out.wait(n, 1s);
      const auto cloud_in = cloud_times.in.wait(n, 1s), cloud_out = cloud_times.out.wait(n, 1s);
      const auto stub_in = stub_times.in.wait(n, 1s), stub_out = stub_times.out.wait(n, 1s);
      if (!closed || !idle || !hook || !stop_begin || !stopped || !normalised || !gate_in ||
          !gate_out || !cloud_in || !cloud_out || !stub_in || !stub_out) {
        failure = "dictation " + std::to_string(round) + " did not run through every stage";
        break;
      }
      if (last.first != expected) {
        failure = "the window holds " + std::to_string(last.first) + " characters, not " +
                  std::to_string(expected);
        break;
      }
      const auto read = target.text();
      text_equal = text_equal && read && *read == kAnswer;

      std::vector<double> values = {
          ms_between(released, *hook),       ms_between(*hook, *stop_begin),
          ms_between(*stop_begin, *stopped), ms_between(*stopped, *gate_in),
          ms_between(*gate_in, *gate_out),   ms_between(*gate_out, *cloud_in),
          ms_between(*cloud_in, *stub_in),   ms_between(*stub_in, *stub_out),
          ms_between(*stub_out, *cloud_out), ms_between(*cloud_out, *normalised)};
      if (delivery == Delivery::kTyped) {
        values.push_back(ms_between(*normalised, last.second));
      } else {
        const std::size_t reads = clipboard->reads.in.count();
        const auto read_in = clipboard->reads.in.wait(reads, 1s);
        const auto read_out = clipboard->reads.out.wait(reads, 1s);
        const auto write_in = clipboard->writes.in.wait(n, 1s);
        const auto write_out = clipboard->writes.out.wait(n, 1s);
        const auto chord_out = desktop.paste_chord_out.wait(n, 1s);
        if (reads == reads_before || !read_in || !read_out || !write_in || !write_out ||
            !chord_out) {
          failure = "dictation " + std::to_string(round) + " was not pasted";
          break;
        }
        values.push_back(ms_between(*normalised, *write_in));
        values.push_back(ms_between(*read_in, *read_out));
        values.push_back(ms_between(*write_in, *write_out));
        values.push_back(ms_between(*write_out, *chord_out));
        values.push_back(ms_between(*chord_out, last.second));
      }
      for (std::size_t i = 0; i < stage_names.size(); ++i) {
        stages[stage_names[i]].push_back(values[i]);
      }
      if (verbose) {
        std::printf("dictation %d:", round);
        for (std::size_t i = 0; i < stage_names.size(); ++i) {
          std::printf(" %s=%.2f", stage_names[i], values[i]);
        }
        std::printf("\n%s", log.text_from(log_from).c_str());
      }
      const double stub_ms = ms_between(*stub_in, *stub_out);
      const double tail_ms = std::chrono::duration<double, std::milli>(kStopTail).count();
      total_ms.push_back(ms_between(released, last.second) - stub_ms - tail_ms);
      tail_to_recogniser_ms.push_back(ms_between(*stop_begin, *cloud_in) - tail_ms);
      std::this_thread::sleep_for(300ms);
    }
  }
  XCloseDisplay(sender);
  if (failure.empty() && short_uploads.load() > 0) failure = "the stub got a recording under 2 s";
  if (!failure.empty()) {
    state.SkipWithError((failure + "\n" + log.tail(30)).c_str());
    return;
  }
  state.counters["dictations"] = static_cast<double>(total_ms.size());
  for (const char* stage : stage_names) state.counters[stage] = percentile(stages[stage], 0.5);
  state.counters["tail_to_recogniser"] = percentile(tail_to_recogniser_ms, 0.5);
  state.counters["release_to_text"] = percentile(total_ms, 0.5);
  state.counters["release_to_text_p90"] = percentile(total_ms, 0.9);
  state.counters["first_dictation"] = total_ms.front();
  const std::vector<double> rest(total_ms.begin() + 1, total_ms.end());
  if (!rest.empty()) state.counters["first_vs_rest"] = total_ms.front() / percentile(rest, 0.5);
  state.counters["text_equal"] = text_equal ? 1 : 0;
}

void BM_ReleaseToTypedText(benchmark::State& state) { run_dictations(state, Delivery::kTyped); }
BENCHMARK(BM_ReleaseToTypedText)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ReleaseToPastedText(benchmark::State& state) { run_dictations(state, Delivery::kPasted); }
BENCHMARK(BM_ReleaseToPastedText)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
