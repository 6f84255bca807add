// Typing speed into a GTK text entry on a private Xvfb (with openbox and Kelo's keyboard hook
// running, as on a desktop): a 2,000-character text of Latin, Cyrillic and emoji, typed by Kelo
// (32-key batches, 2 ms pauses) and, as the baseline in the same run, by `xdotool type --delay 0`.
// Each run is timed from its start to the entry's last change, when the whole text has arrived;
// the text is then read back from the entry and compared.
//
// Counters: kelo_chars_per_s, xdotool_chars_per_s, speed_ratio (Kelo / xdotool), kelo_equal and
// xdotool_equal (1 when the entry held exactly the text), and kelo_send_chars_per_s: how fast Kelo
// hands the keys to the X server (until its typing call returns), which shows how much of the time
// the entry itself takes. The mixed text is the measure; Cyrillic and Latin alone are beside it
// for comparison (Latin needs no spare keycode, Cyrillic on a US layout only spare keycodes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_state.h"
#include "dictation/typing/keyboard_simulator.h"
#include "dictation/typing/typing_target.h"
#include "dictation/typing/typing_text.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "support/private_x_server.h"
#include "support/text_target_process.h"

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
  testing::PrivateXServer x;
  if (x.display().empty()) {
    state.SkipWithError("Xvfb did not come up");
    return;
  }
  auto ledger = std::make_shared<platform::InjectionLedger>();
  dictation::KeyboardHook hook(platform::create_keyboard_hook_backend({x.display(), ledger}));
  if (!start_keyboard_hook(hook, [](bool) {})) {
    state.SkipWithError("the keyboard hook did not start");
    return;
  }
  testing::TempDir folder;
  testing::TextTargetProcess target(x.display(), (folder.path() / "target.log").string());
  const auto wait_until = Clock::now() + 20s;
  while (target.focus_ins() == 0 && Clock::now() < wait_until) std::this_thread::sleep_for(10ms);
  if (target.focus_ins() == 0) {
    state.SkipWithError("the text entry never got the focus");
    return;
  }

  dictation::KeyboardSimulator simulator(
      platform::create_keyboard_output({x.display(), ledger}),
      platform::create_desktop_focus(x.display()),
      [&hook](platform::VirtualKey key) { return dictation::physically_held(hook, key); });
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
    x.run({"xdotool", "type", "--delay", "0", "--", text}, 120s);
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

}  // namespace

BENCHMARK_MAIN();
