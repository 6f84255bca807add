// The time from the hotkey's release to the last character in the window, for a 10 s dictation, as
// a user's Kelo spends it, broken down by stage, for both deliveries: typed (live typing on) and
// pasted (the default). Kelo is the program itself in a process of its own for each delivery
// (kelo_dictation_probe: Kelo's own entry, started with "--autostart" as at login, its settings
// window hidden and its overlay shown and animating through each session), started 5 s before the
// first press on a private Xvfb (openbox, no compositor); it reads its settings file and decrypts
// its API key as a user's does, at start-up and in every session. Everything is the product's but
// the recogniser: a loopback stub of an OpenAI-compatible service (the custom server provider; it
// checks it got a recording and answers a known 30-word sentence at once). The microphone is the
// sound server's default one, an espeak-ng text of about 9 s playing into it through the virtual
// speaker; the window is kelo_text_target (a focused GTK entry that stamps each change of its
// text). Before each pasted dictation another program takes the clipboard with a sentence offered
// under a GTK editor's six text targets, so Kelo's saved copy is read from a real owner; the
// window has pasted from such a program (or taken keys typed by xdotool) once before Kelo starts,
// and the stub has taken uploads of the same shape from curl (a service in use is warm). Live typing runs without the batch preview
// (the whole text is typed at the release).
//
// Alt+V goes down through XTest; 10 s later the clock starts and V and Alt go up. Stages, from the
// times Kelo writes as they happen (dictation_probe.cpp: its log lines and its seams) and the
// benchmark's own (the stub, the window's changes):
//   release_to_hook       XTest release to the hook's report
//   hook_to_stop          the release task up to "Finalizing recording session"
//   recorder_stop         recorder stop: its tail, drain and WAV publication ("stop_recording
//                         result")
//   tail                  the tail itself, by the recorder's own times (Stop arrived, tail ended)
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
//   write                 putting the transcript on the clipboard (Kelo's GTK main loop takes it)
//   chord                 write done to the chord sent (the focus checked again, the chord)
//   chord_to_text         chord sent to the window's last change (the window asks Kelo's GTK
//                         main loop for the text and inserts it)
// Counters (ms, medians over the dictations): each stage;
//   tail_to_recogniser    "Finalizing recording session" to the cloud call less the tail: Kelo's
//                         own time from the end of the tail to the recogniser call
//   release_to_text       release to the last character less the tail and stub_answer (also its
//                         90th percentile); the pasted figure ends with the text in the window, the
//                         400 ms before the clipboard is put back come after it
//   first_dictation       release_to_text of the first dictation of Kelo's process
//   first_vs_rest         first_dictation less the median of the others
//   hotkey_ready          Kelo's start (the process spawned) to "the hotkey is ready"
//   overlay_*             the overlay on the screen, grabbed every 16 ms (overlay_frames_probe.h):
//                         *_content_ms from the press to the first frame with the pill's content,
//                         *_blank the frames before it that showed the window without it (first:
//                         the first dictation's show; later: the median of the others); hide_blank
//                         the most frames any hide showed the pill without content (a fade through
//                         black), hide_gone_ms the median time from the hide request to the window
//                         gone
//   text_equal            1 when the window held exactly the stub's sentence every time
// Each delivery also prints its first dictation's stages beside the median of the others, and
// those of the session's start: press_to_hook (XTest press to the hook's report), hook_to_recorder
// (the press task and its settings load, to "Starting audio recording") and recorder_start (the
// recorder started and the overlay asked to show, to "recording" sent).
// KELO_BENCH_DICTATIONS sets the number of dictations per delivery (default 8; each takes about
// 11 s); KELO_BENCH_LEAD_MS the time from Kelo's start to the first press (default 5000);
// KELO_BENCH_PAUSE_MS the pause between two dictations (default 300, the window's last change
// already seen); KELO_BENCH_COMPOSITOR=1 runs xcompmgr on the private desktop; KELO_BENCH_VERBOSE=1
// prints each dictation's stages and log lines (the first with Kelo's start-up).
//
// Run it on the test desktop (PulseAudio with the virtual microphone; the benchmark starts its own
// Xvfb for each delivery):
//   cmake --build build --target bench_dictation_delivery
//   scripts/bench-env.sh build/bench/bench_dictation_delivery
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "support/speech_audio.h"
// Xlib (through these two) last: its macros would break the headers above.
#include "delivery_bench_desk.h"
#include "pages/overlay_frames_probe.h"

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

enum class Delivery { kTyped, kPasted };

// The session's start, for the first dictation's table: XTest press to the hook's report, to the
// recorder asked to start (settings loaded), to "recording" sent (recorder running, overlay shown).
constexpr const char* kStartStages[] = {"press_to_hook", "hook_to_recorder", "recorder_start"};

long characters(const std::string& utf8) {
  long n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

double median_of_rest(const std::vector<double>& values) {
  return values.size() < 2 ? 0 : percentile({values.begin() + 1, values.end()}, 0.5);
}

void run_dictations(benchmark::State& state, Delivery delivery) {
  const bool pasted = delivery == Delivery::kPasted;
  bench::DeliveryBenchDesk desk(pasted);
  if (!desk.problem.empty()) {
    state.SkipWithError(desk.problem.c_str());
    return;
  }
  testing::TextTargetProcess& target = *desk.target;
  const auto speech =
      testing::make_speech_wav(desk.home.path(), "speech", bench::kSpoken, 0.3, 0.2);
  if (auto prepared = desk.prepare(speech); !prepared.empty()) {
    state.SkipWithError(prepared.c_str());
    return;
  }
  if (auto started = desk.start_kelo(); !started.empty()) {
    state.SkipWithError(started.c_str());
    return;
  }
  bench::ProbeRecordReader& record = *desk.record;
  const bench::StampedLines& log = record.log();

  Display* sender = XOpenDisplay(desk.display.c_str());
  const KeyCode alt = XKeysymToKeycode(sender, XStringToKeysym("Alt_L"));
  const KeyCode v = XKeysymToKeycode(sender, XStringToKeysym("v"));
  std::vector<const char*> stage_names = {
      "release_to_hook", "hook_to_stop",   "recorder_stop", "tail",
      "finalize_start",  "vad_gate",       "to_cloud_call", "request_send",
      "stub_answer",     "response_parse", "normalise"};
  if (pasted) {
    for (const char* s : {"to_write", "snapshot", "write", "chord", "chord_to_text"}) {
      stage_names.push_back(s);
    }
  } else {
    stage_names.push_back("typing_to_last_char");
  }
  std::map<std::string, std::vector<double>> stages, start_stages;
  std::vector<double> total_ms, tail_to_recogniser_ms, show_content_ms, show_blank, hide_blank,
      hide_gone_ms;
  bool text_equal = true;
  std::string failure;
  const long expected = characters(bench::kAnswer);
  const int dictations = bench::count_from_env("KELO_BENCH_DICTATIONS", 8);
  const bool verbose = std::getenv("KELO_BENCH_VERBOSE") != nullptr;
  const int pause_ms = bench::count_from_env("KELO_BENCH_PAUSE_MS", 300);
  // The user presses a moment after Kelo started, as after a login.
  std::this_thread::sleep_until(
      desk.spawned + std::chrono::milliseconds(bench::count_from_env("KELO_BENCH_LEAD_MS", 5000)));
  for (auto _ : state) {
    for (int round = 1; round <= dictations && failure.empty(); ++round) {
      const auto n = static_cast<std::size_t>(round);
      target.clear();
      if (!bench::wait_until([&] { return target.last_change().first == 0; }, 10s)) {
        failure = "the window was not emptied";
        break;
      }
      std::unique_ptr<testing::ChildProcess> owner;
      if (pasted && !desk.offer_user_clipboard(owner)) {
        failure = "the other program did not take the clipboard";
        break;
      }
      const std::size_t reads_before = record.marks("clipboard_read_in").count();
      const std::size_t log_from = log.size();
      XTestFakeKeyEvent(sender, alt, True, CurrentTime);
      XSync(sender, False);
      const auto pressed = Clock::now();
      testing::OverlayFrameGrabber frames(desk.display, desk.overlay);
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
      // The window may still be taking the keys in (a loaded machine); then a late extra one
      // would still show.
      (void)bench::wait_until([&] { return target.last_change().first >= expected; }, 60s);
      const auto hide_asked = record.marks("overlay_hide").wait(n, 5s);
      (void)bench::wait_until([&] { return hide_asked && frames.hidden_since(*hide_asked); }, 5s);
      frames.stop();
      std::this_thread::sleep_for(300ms);
      const auto last = target.last_change();
      auto mark = [&](const char* name) { return record.marks(name).wait(n, 1s); };
      const auto hook = mark("hotkey_up");
      const auto hook_down = mark("hotkey_down");
      const auto recorder_asked = log.wait_for("Starting audio recording", log_from, 1s);
      const auto recording = mark("overlay_recording");
      const auto stop_begin = log.wait_for("Finalizing recording session", log_from, 1s);
      const auto stopped = log.wait_for("stop_recording result = Ok", log_from, 1s);
      const auto normalised = log.wait_for("Final result:", log_from, 1s);
      const auto tail_in = mark("tail_begin"), tail_out = mark("tail_end");
      const auto gate_in = mark("gate_in"), gate_out = mark("gate_out");
      const auto cloud_in = mark("cloud_in"), cloud_out = mark("cloud_out");
      const auto stub_in = desk.stub_in.wait(n, 1s), stub_out = desk.stub_out.wait(n, 1s);
      if (!closed || !hook || !hook_down || !recorder_asked || !recording || !stop_begin ||
          !stopped || !normalised || !tail_in || !tail_out || !gate_in || !gate_out || !cloud_in ||
          !cloud_out || !stub_in || !stub_out || !hide_asked) {
        failure = "dictation " + std::to_string(round) + " did not run through every stage";
        break;
      }
      if (last.first != expected) {
        failure = "the window holds " + std::to_string(last.first) + " characters, not " +
                  std::to_string(expected);
        break;
      }
      const auto read = target.text();
      text_equal = text_equal && read && *read == bench::kAnswer;

      const double tail_ms = ms_between(*tail_in, *tail_out);
      const double stub_ms = ms_between(*stub_in, *stub_out);
      std::vector<double> values = {ms_between(released, *hook),
                                    ms_between(*hook, *stop_begin),
                                    ms_between(*stop_begin, *stopped),
                                    tail_ms,
                                    ms_between(*stopped, *gate_in),
                                    ms_between(*gate_in, *gate_out),
                                    ms_between(*gate_out, *cloud_in),
                                    ms_between(*cloud_in, *stub_in),
                                    stub_ms,
                                    ms_between(*stub_out, *cloud_out),
                                    ms_between(*cloud_out, *normalised)};
      if (pasted) {
        const std::size_t reads = record.marks("clipboard_read_in").count();
        const auto read_in = record.marks("clipboard_read_in").wait(reads, 1s);
        const auto read_out = record.marks("clipboard_read_out").wait(reads, 1s);
        const auto write_in = mark("transcript_write_in");
        const auto write_out = mark("transcript_write_out");
        const auto chord_out = mark("paste_chord_out");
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
      } else {
        values.push_back(ms_between(*normalised, last.second));
      }
      for (std::size_t i = 0; i < stage_names.size(); ++i) {
        stages[stage_names[i]].push_back(values[i]);
      }
      const std::vector<double> start_values = {ms_between(pressed, *hook_down),
                                                ms_between(*hook_down, *recorder_asked),
                                                ms_between(*recorder_asked, *recording)};
      for (std::size_t i = 0; i < start_values.size(); ++i) {
        start_stages[kStartStages[i]].push_back(start_values[i]);
      }
      total_ms.push_back(ms_between(released, last.second) - stub_ms - tail_ms);
      tail_to_recogniser_ms.push_back(ms_between(*stop_begin, *cloud_in) - tail_ms);
      const auto all_frames = frames.frames();
      const testing::OverlayShow show = testing::overlay_show(all_frames, pressed);
      const testing::OverlayHide hide = testing::overlay_hide(all_frames, *hide_asked);
      show_content_ms.push_back(show.content_ms.value_or(-1));
      show_blank.push_back(show.blank_frames);
      hide_blank.push_back(hide.blank_frames);
      hide_gone_ms.push_back(hide.gone_ms.value_or(-1));
      if (verbose) {
        std::printf("dictation %d:", round);
        for (std::size_t i = 0; i < stage_names.size(); ++i) {
          std::printf(" %s=%.2f", stage_names[i], values[i]);
        }
        std::printf(
            "\n  overlay: shown %.0f ms, content %.0f ms, %d blank; hide: %d blank, gone "
            "%.0f ms\n%s",
            show.shown_ms.value_or(-1), show.content_ms.value_or(-1), show.blank_frames,
            hide.blank_frames, hide.gone_ms.value_or(-1),
            log.text_from(round == 1 ? 0 : log_from).c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  XCloseDisplay(sender);
  if (failure.empty() && desk.short_uploads.load() > 0) {
    failure = "the stub got a recording under 2 s";
  }
  if (!failure.empty()) {
    state.SkipWithError((failure + "\n" + log.tail(30)).c_str());
    return;
  }
  std::printf("%s, first dictation by stage (ms): first / median of the others\n",
              pasted ? "Pasted" : "Typed");
  for (const char* stage : stage_names) {
    std::printf("  %-20s %8.2f / %8.2f\n", stage, stages[stage].front(),
                median_of_rest(stages[stage]));
  }
  std::printf("  %-20s %8.2f / %8.2f\n", "release_to_text", total_ms.front(),
              median_of_rest(total_ms));
  std::printf("  and from the press:\n");
  for (const char* stage : kStartStages) {
    std::printf("  %-20s %8.2f / %8.2f\n", stage, start_stages[stage].front(),
                median_of_rest(start_stages[stage]));
  }
  state.counters["dictations"] = static_cast<double>(total_ms.size());
  for (const char* stage : stage_names) state.counters[stage] = percentile(stages[stage], 0.5);
  state.counters["tail_to_recogniser"] = percentile(tail_to_recogniser_ms, 0.5);
  state.counters["release_to_text"] = percentile(total_ms, 0.5);
  state.counters["release_to_text_p90"] = percentile(total_ms, 0.9);
  state.counters["first_dictation"] = total_ms.front();
  state.counters["first_vs_rest"] = total_ms.front() - median_of_rest(total_ms);
  state.counters["hotkey_ready"] = desk.hotkey_ready_ms;
  state.counters["overlay_first_content_ms"] = show_content_ms.front();
  state.counters["overlay_first_blank"] = show_blank.front();
  state.counters["overlay_later_content_ms"] = median_of_rest(show_content_ms);
  state.counters["overlay_later_blank"] = median_of_rest(show_blank);
  state.counters["overlay_hide_blank"] = *std::max_element(hide_blank.begin(), hide_blank.end());
  state.counters["overlay_hide_gone_ms"] = percentile(hide_gone_ms, 0.5);
  state.counters["text_equal"] = text_equal ? 1 : 0;
}

void BM_ReleaseToTypedText(benchmark::State& state) { run_dictations(state, Delivery::kTyped); }
BENCHMARK(BM_ReleaseToTypedText)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ReleaseToPastedText(benchmark::State& state) { run_dictations(state, Delivery::kPasted); }
BENCHMARK(BM_ReleaseToPastedText)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
