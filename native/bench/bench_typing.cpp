// Typing into a GTK text entry on a private Xvfb (with openbox and Kelo's keyboard hook running,
// as on a desktop).
//
// BM_TypeIntoGtkEntry, speed: a 2,000-character text of Latin, Cyrillic and emoji, typed by Kelo
// (32-key batches) and, as the baseline in the same run, by `xdotool type --delay 0`. Each run is
// timed from its start to the entry's last change, when the whole text has arrived; the text is
// then read back from the entry and compared. Counters: kelo_chars_per_s, xdotool_chars_per_s,
// speed_ratio (Kelo / xdotool), kelo_equal and xdotool_equal (1 when the entry held exactly the
// text), and kelo_send_chars_per_s: how fast Kelo hands the keys to the X server (until its typing
// call returns), which shows how much of the time the entry itself takes. The mixed text is the
// measure; Cyrillic and Latin alone are beside it for comparison (Latin needs no spare keycode,
// Cyrillic on a US layout only spare keycodes).
//
// BM_TypingStages, where a dictation's typing time goes: a 30-word sentence (ASCII, or Unicode
// outside the layout) typed as the final text of a dictation (guarded typing into an empty entry,
// the spare keycodes cleared between dictations as they are after a pause). Counters, medians in
// ms over the dictations (KELO_BENCH_DICTATIONS, default 12):
//   typing_to_last_char  the call's start to the entry's last change
//   to_last_key          the call's start to the last key handed to the X server
//   kelo_share           to_last_key less target_waits: Kelo's own time
//   send                 inside the output's sends (binding spare keycodes, XTest, flushes)
//   pauses               the fixed pauses between batches
//   target_waits         waits for the window to take in keys (or for a spare keycode)
//   round_trips          focus and key-state questions to the X server (count: round_trip_count)
//   other                kelo_share less send, pauses and round trips (the diff, the mirror)
//   batches, keymap_changes  counts per dictation (sends that took keys; XKB map notifies)
//   text_equal           1 when the entry held exactly the sentence every time
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/app_handle.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/guarded_typing.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "dictation/typing/typing_text.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "support/private_x_server.h"
#include "support/text_target_process.h"
#include "typing_desk.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace kelo;

constexpr std::size_t kCharacters = 2000;

std::string text_of(const std::u32string& piece) {
  std::u32string out;
  while (out.size() < kCharacters) out += piece;
  out.resize(kCharacters);
  return dictation::to_utf8(out);
}

// Words of three kinds, in turn, until the text has kCharacters characters.
std::string mixed_text() {
  const char* pieces[] = {"Hello",
                          "привет",
                          "world",
                          "мир",
                          "\xF0\x9F\x98\x80",
                          "typing",
                          "клавиатура",
                          "speed",
                          "Ёжик",
                          "\xF0\x9F\x9A\x80",
                          "dictation",
                          "съешь",
                          "ещё",
                          "этих",
                          "мягких",
                          "французских",
                          "булок",
                          "fox",
                          "\xE2\x9C\x93",
                          "jumps",
                          "Über",
                          "\xF0\x9F\x8E\x89",
                          "lazy",
                          "dog,",
                          "да",
                          "выпей",
                          "чаю."};
  std::u32string out;
  for (std::size_t i = 0; out.size() < kCharacters; ++i) {
    if (!out.empty()) out += U' ';
    out += dictation::to_characters(pieces[i % std::size(pieces)]);
  }
  out.resize(kCharacters);
  if (out.back() == U' ') out.back() = U'.';
  return dictation::to_utf8(out);
}

struct Run {
  double seconds = 0;
  bool equal = false;
  bool complete = false;
};

// Waits until the entry holds `length` characters (or stays unchanged for 5 s) and reads it back.
Run finish(testing::TextTargetProcess& target, Clock::time_point started, const std::string& text,
           long length) {
  Run run;
  auto last = target.last_change();
  auto unchanged_since = Clock::now();
  while (last.first < length) {
    std::this_thread::sleep_for(2ms);
    const auto now = target.last_change();
    if (now != last) {
      last = now;
      unchanged_since = Clock::now();
    } else if (Clock::now() - unchanged_since > 5s) {
      break;
    }
  }
  run.complete = last.first == length;
  run.seconds = std::chrono::duration<double>(last.second - started).count();
  const auto read = target.text();
  run.equal = read && *read == text;
  target.clear();
  const auto cleared = Clock::now();
  while (target.last_change().first != 0 && Clock::now() - cleared < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  return run;
}

void BM_TypeIntoGtkEntry(benchmark::State& state) {
  bench::TypingDesk desk;
  if (!desk.open(state)) return;
  auto& target = *desk.target;

  dictation::KeyboardSimulator simulator(
      platform::create_keyboard_output(desk.output_options()),
      platform::create_desktop_focus(desk.x.display()),
      desk.held_keys());
  dictation::SessionState session(false);
  session.session_generation = 1;
  const dictation::TypingGuard guard{session, 1, false,
                                     dictation::capture_foreground_target(simulator.focus())};

  const std::string text =
      state.range(0) == 0   ? mixed_text()
      : state.range(0) == 1 ? text_of(U"съешь же ещё этих мягких французских булок, да выпей чаю. ")
                            : text_of(U"the quick brown fox jumps over the lazy dog. ");
  const long length = static_cast<long>(kCharacters);
  double kelo_seconds = 0, xdotool_seconds = 0, send_seconds = 0;
  bool kelo_equal = true, xdotool_equal = true;
  int rounds = 0;
  for (auto _ : state) {
    const auto kelo_started = Clock::now();
    const auto result = dictation::replace_typed_text(simulator, 0, text, guard);
    if (!std::holds_alternative<dictation::TypingReport>(result)) {
      state.SkipWithError(std::get<dictation::TypingFailure>(result).message.c_str());
      return;
    }
    send_seconds += std::chrono::duration<double>(Clock::now() - kelo_started).count();
    const Run kelo = finish(target, kelo_started, text, length);

    const auto xdotool_started = Clock::now();
    desk.x.run({"xdotool", "type", "--delay", "0", "--", text}, 120s);
    const Run xdo = finish(target, xdotool_started, text, length);

    if (!kelo.complete) {
      state.SkipWithError("Kelo's text did not arrive whole");
      return;
    }
    kelo_seconds += kelo.seconds;
    xdotool_seconds += xdo.seconds;
    kelo_equal = kelo_equal && kelo.equal;
    xdotool_equal = xdotool_equal && xdo.equal && xdo.complete;
    ++rounds;
    state.SetIterationTime(kelo.seconds);
  }
  const double kelo_cps = rounds * static_cast<double>(kCharacters) / kelo_seconds;
  const double xdotool_cps = rounds * static_cast<double>(kCharacters) / xdotool_seconds;
  state.counters["kelo_chars_per_s"] = kelo_cps;
  state.counters["xdotool_chars_per_s"] = xdotool_cps;
  state.counters["speed_ratio"] = kelo_cps / xdotool_cps;
  state.counters["kelo_send_chars_per_s"] =
      rounds * static_cast<double>(kCharacters) / send_seconds;
  state.counters["kelo_equal"] = kelo_equal ? 1 : 0;
  state.counters["xdotool_equal"] = xdotool_equal ? 1 : 0;
}
BENCHMARK(BM_TypeIntoGtkEntry)
    ->ArgName("text")  // 0 mixed Latin/Cyrillic/emoji, 1 Cyrillic, 2 Latin
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr const char* kAsciiSentence =
    "Please write down that the meeting with the design team moves to Thursday afternoon, and "
    "that everyone should bring the latest figures for the second quarter of this year.";
constexpr const char* kUnicodeSentence =
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6ln: die na\xC3\xAFve K\xC3\xB6"
    "chin im Caf\xC3\xA9 serviert Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
    "e, \xE6\x9D\xB1\xE4\xBA\xAC und Z\xC3\xBCrich \xE2\x80\x94 \xC3\x86r\xC3\xB8, "
    "\xC3\x98resund, S\xC3\xB8ren \xE2\x80\x94 dazu "
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9"
    "\xCE\xBA\xCE\xAC, \xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 "
    "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82, emoji \xF0\x9F\x99\x82 und noch ein paar "
    "W\xC3\xB6rter f\xC3\xBCr die L\xC3\xA4nge.";

// Time spent in calls, and how many.
struct Spent {
  double ms = 0;
  std::size_t calls = 0;
  void add(Clock::time_point from) {
    ms += bench::ms_between(from, Clock::now());
    ++calls;
  }
};

struct Stages {
  Spent send, round_trips, pauses, target_waits;
};

struct StageBook {
  Stages now;          // so far
  Stages at_last_key;  // up to the last key handed to the server (what came after overlaps the
                       // window's own work: the last look at the focus, modifiers pressed again)
  std::size_t batches = 0;
  Clock::time_point last_send_done{};
  void reset() { *this = StageBook{}; }
};

bool carries_text(std::span<const platform::KeyInput> events) {
  for (const auto& e : events) {
    if (e.kind == platform::KeyInput::Kind::kText || e.key == platform::kVkBack) return true;
  }
  return false;
}

// The desktop's keyboard output, timed.
class TimedOutput final : public platform::KeyboardOutput {
 public:
  TimedOutput(std::unique_ptr<platform::KeyboardOutput> inner, StageBook& book)
      : inner_(std::move(inner)), book_(book) {}
  std::size_t send_input(std::span<const platform::KeyInput> events) override {
    const auto from = Clock::now();
    const std::size_t accepted = inner_->send_input(events);
    book_.now.send.add(from);
    if (accepted > 0 && carries_text(events)) {
      ++book_.batches;
      book_.last_send_done = Clock::now();
      book_.at_last_key = book_.now;
    }
    return accepted;
  }
  bool is_key_down(platform::VirtualKey key) override {
    const auto from = Clock::now();
    const bool down = inner_->is_key_down(key);
    book_.now.round_trips.add(from);
    return down;
  }
  std::vector<bool> keys_down(std::span<const platform::VirtualKey> keys) override {
    const auto from = Clock::now();
    auto down = inner_->keys_down(keys);
    book_.now.round_trips.add(from);
    return down;
  }
  void begin_typing(std::u16string_view text, platform::WindowId target) override {
    const auto from = Clock::now();
    inner_->begin_typing(text, target);
    book_.now.round_trips.add(from);
  }
  void end_typing() override { inner_->end_typing(); }
  std::optional<Clock::time_point> retry_at() override { return inner_->retry_at(); }
  void wait(Clock::time_point until) override {
    const auto from = Clock::now();
    inner_->wait(until);
    book_.now.target_waits.add(from);
  }

 private:
  std::unique_ptr<platform::KeyboardOutput> inner_;
  StageBook& book_;
};

// The desktop's focus questions, timed (each is one or more round trips).
class TimedFocus final : public platform::DesktopFocus {
 public:
  TimedFocus(std::unique_ptr<platform::DesktopFocus> inner, StageBook& book)
      : inner_(std::move(inner)), book_(book) {}
  platform::WindowId foreground_window() override {
    return timed([&] { return inner_->foreground_window(); });
  }
  platform::WindowId top_level_window(platform::WindowId w) override {
    return timed([&] { return inner_->top_level_window(w); });
  }
  std::uint32_t window_process_id(platform::WindowId w) override {
    return timed([&] { return inner_->window_process_id(w); });
  }
  std::string window_class(platform::WindowId w) override {
    return timed([&] { return inner_->window_class(w); });
  }
  platform::KeyboardLayout keyboard_layout() override {
    return timed([&] { return inner_->keyboard_layout(); });
  }

 private:
  template <typename F>
  auto timed(F f) -> decltype(f()) {
    const auto from = Clock::now();
    auto result = f();
    book_.now.round_trips.add(from);
    return result;
  }
  std::unique_ptr<platform::DesktopFocus> inner_;
  StageBook& book_;
};

// Keymap changes, as the XKB map notifies of the core keyboard (the server sends one per changed
// device: the core keyboard and each keyboard attached to it), on a connection of its own.
class KeymapChanges {
 public:
  explicit KeymapChanges(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (display_ == nullptr ||
        !XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) {
      return;
    }
    int count = 0;
    if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllMasterDevices, &count)) {
      for (int i = 0; i < count && core_ < 0; ++i) {
        if (devices[i].use == XIMasterKeyboard) core_ = devices[i].deviceid;
      }
      XIFreeDeviceInfo(devices);
    }
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  ~KeymapChanges() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  std::size_t take() {
    if (display_ == nullptr) return 0;
    XSync(display_, False);
    std::size_t n = 0;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      const auto* xkb = reinterpret_cast<XkbEvent*>(&event);
      if (event.type != xkb_event_ || xkb->any.xkb_type != XkbMapNotify ||
          static_cast<int>(xkb->any.device) != core_) {
        continue;
      }
      // The server may tell the same change twice.
      const std::array<int, 3> change{static_cast<int>(xkb->map.changed), xkb->map.first_key_sym,
                                      xkb->map.num_key_syms};
      if (change != last_) ++n;
      last_ = change;
    }
    return n;
  }

 private:
  Display* display_;
  int xkb_event_ = -1;
  int core_ = -1;
  std::array<int, 3> last_{};
};

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

void BM_TypingStages(benchmark::State& state) {
  bench::TypingDesk desk;
  if (!desk.open(state)) return;
  auto& target = *desk.target;

  StageBook book;
  platform::KeyboardOutputOptions options = desk.output_options();
  options.keycode_restore_delay = 300ms;  // cleared between dictations without a long pause
  dictation::KeyboardSimulatorOptions simulator_options;
  simulator_options.batch_pause = 0ms;  // as the desktop's set-up has it
  simulator_options.sleep = [&book](std::chrono::milliseconds pause) {
    const auto from = Clock::now();
    std::this_thread::sleep_for(pause);
    book.now.pauses.add(from);
  };
  auto simulator = std::make_shared<dictation::KeyboardSimulator>(
      std::make_unique<TimedOutput>(platform::create_keyboard_output(options), book),
      std::make_unique<TimedFocus>(platform::create_desktop_focus(desk.x.display()), book),
      desk.held_keys(),
      simulator_options);
  auto session = std::make_shared<dictation::SessionState>(false);
  core::AppHandle app(std::make_shared<util::Runtime>());
  app.manage<dictation::SessionState>(session);
  app.manage<dictation::KeyboardSimulator>(simulator);
  KeymapChanges keymap(desk.x.display());

  const std::string text = state.range(0) == 0 ? kAsciiSentence : kUnicodeSentence;
  const long length = static_cast<long>(dictation::to_characters(text).size());
  const int dictations = bench::count_from_env("KELO_BENCH_DICTATIONS", 12);
  std::vector<double> total, to_last_key, share, send, pauses, target_waits, trips, other,
      trip_count, batches, changes;
  bool equal = true;
  for (auto _ : state) {
    for (int round = 0; round < dictations; ++round) {
      // A new dictation: nothing typed yet, the spare keycodes clear again.
      target.clear();
      bench::wait_until([&] { return target.last_change().first == 0; }, 10s);
      std::this_thread::sleep_for(options.keycode_restore_delay + 200ms);
      const auto generation = ++session->session_generation;
      session->is_recording = false;
      session->physical_input_detected = false;
      session->typed_so_far.lock()->text.clear();
      *session->start_window.lock() = dictation::capture_foreground_target(simulator->focus());
      (void)keymap.take();
      book.reset();

      const auto started = Clock::now();
      const auto outcome =
          dictation::type_text_guarded(app, generation, text, dictation::TypingMode::kFinal);
      const Run run = finish(target, started, text, length);
      if (outcome != dictation::ReplacementOutcome::kApplied || !run.complete) {
        state.SkipWithError("the sentence did not arrive whole");
        return;
      }
      equal = equal && run.equal;
      const Stages& at = book.at_last_key;
      const double last_key = bench::ms_between(started, book.last_send_done);
      const double kelo = last_key - at.target_waits.ms;
      total.push_back(run.seconds * 1000.0);
      to_last_key.push_back(last_key);
      share.push_back(kelo);
      send.push_back(at.send.ms);
      pauses.push_back(at.pauses.ms);
      target_waits.push_back(at.target_waits.ms);
      trips.push_back(at.round_trips.ms);
      other.push_back(kelo - at.send.ms - at.pauses.ms - at.round_trips.ms);
      trip_count.push_back(static_cast<double>(at.round_trips.calls));
      batches.push_back(static_cast<double>(book.batches));
      changes.push_back(static_cast<double>(keymap.take()));
    }
    state.SetIterationTime(median(total) / 1000.0);
  }
  state.counters["typing_to_last_char"] = median(total);
  state.counters["to_last_key"] = median(to_last_key);
  state.counters["kelo_share"] = median(share);
  state.counters["send"] = median(send);
  state.counters["pauses"] = median(pauses);
  state.counters["target_waits"] = median(target_waits);
  state.counters["round_trips"] = median(trips);
  state.counters["round_trip_count"] = median(trip_count);
  state.counters["other"] = median(other);
  state.counters["batches"] = median(batches);
  state.counters["keymap_changes"] = median(changes);
  state.counters["text_equal"] = equal ? 1 : 0;
}
BENCHMARK(BM_TypingStages)
    ->ArgName("text")  // 0 ASCII, 1 Unicode (30 words each)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
