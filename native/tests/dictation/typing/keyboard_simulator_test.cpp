// Keyboard simulation over the fake output: batches and pauses, counts after partial acceptance,
// the checks between batches, lifted modifiers and the chords.
#include "dictation/typing/keyboard_simulator.h"

#include <gtest/gtest.h>

#include <thread>

#include "dictation/typing/typing_text.h"
#include "support/log_capture.h"
#include "typing_fixture.h"

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using platform::KeyInput;
using platform::VirtualKey;
using testing::TypingFixture;

std::vector<std::size_t> call_sizes(const platform::FakeKeyboardOutput& output) {
  std::vector<std::size_t> sizes;
  for (const auto& call : output.calls()) sizes.push_back(call.size());
  return sizes;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ReplaceTypedText, NothingToDoTouchesNoKey) {
  TypingFixture f;
  f.output->hold(platform::kVkLMenu);
  const TypingResult result = replace_typed_text(*f.simulator, 0, "", f.guard());
  EXPECT_EQ(std::get<TypingReport>(result), (TypingReport{0, 0, 0}));
  EXPECT_TRUE(f.output->calls().empty());
  EXPECT_TRUE(f.output->begun().empty());
  EXPECT_EQ(f.output->keys_down(), (std::set<VirtualKey>{platform::kVkLMenu}));
}

TEST(ReplaceTypedText, BatchesOf32KeysWith2msPauses) {
  const struct {
    std::size_t backspaces;
    std::string text;
    TypingReport report;
    std::vector<std::size_t> calls;
    std::size_t pauses;
  } cases[] = {
      // 2 Backspace batches, the pause between the phases, 2 Unicode batches.
      {33, repeat("a", 40), {33, 40, 4}, {64, 2, 64, 16}, 3},
      {0, repeat("a", 32), {0, 32, 1}, {64}, 0},
      {32, "", {32, 0, 1}, {64}, 0},
      {1, "x", {1, 1, 2}, {2, 2}, 1},
      // An emoji is two units and four events.
      {0, "\xF0\x9F\x98\x80", {0, 2, 1}, {4}, 0},
      // A pair is never split: 31 units, then the pair with the rest.
      {0, repeat("a", 31) + "\xF0\x9F\x98\x80" + "b", {0, 34, 2}, {62, 6}, 1},
  };
  for (const auto& c : cases) {
    TypingFixture f;
    const TypingResult result = replace_typed_text(*f.simulator, c.backspaces, c.text, f.guard());
    ASSERT_TRUE(std::holds_alternative<TypingReport>(result)) << c.text;
    EXPECT_EQ(std::get<TypingReport>(result), c.report) << c.text;
    EXPECT_EQ(call_sizes(*f.output), c.calls) << c.text;
    EXPECT_EQ(f.recorded_pauses(), std::vector<std::chrono::milliseconds>(c.pauses, 2ms));
    EXPECT_EQ(f.output->end_typing_count(), 1u);
    ASSERT_EQ(f.output->begun().size(), 1u);
    EXPECT_EQ(f.output->begun()[0], to_utf16(c.text));
  }
}

TEST(ReplaceTypedText, SendsBackspacesThenTheTextAsUnits) {
  TypingFixture f;
  (void)replace_typed_text(*f.simulator, 2, "\xD0\xB9\xF0\x9F\x98\x80", f.guard());  // й😀
  const auto calls = f.output->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            (std::vector<KeyInput>{
                KeyInput::key_down(platform::kVkBack), KeyInput::key_up(platform::kVkBack),
                KeyInput::key_down(platform::kVkBack), KeyInput::key_up(platform::kVkBack)}));
  EXPECT_EQ(calls[1],
            (std::vector<KeyInput>{KeyInput::text_down(u'\x0439'), KeyInput::text_up(u'\x0439'),
                                   KeyInput::text_down(u'\xD83D'), KeyInput::text_up(u'\xD83D'),
                                   KeyInput::text_down(u'\xDE00'), KeyInput::text_up(u'\xDE00')}));
}

TEST(ReplaceTypedText, StopsAtTheNextBatchWhenTheSessionOrFocusChanges) {
  const auto text = repeat("a", 70);
  const struct {
    const char* name;
    std::size_t backspaces;
    std::function<void(TypingFixture&)> after_first_call;
    std::string message;
    std::size_t deleted;
    std::size_t typed;
  } cases[] = {
      {"newer session during Backspace", 96,
       [](TypingFixture& f) { f.session.session_generation = 8; },
       "keyboard replacement interrupted before Backspace batch", 32, 0},
      {"user key during Backspace", 96,
       [](TypingFixture& f) { f.session.physical_input_detected = true; },
       "keyboard replacement interrupted before Backspace batch", 32, 0},
      {"focus moved after the deletes", 20,
       [](TypingFixture& f) { f.focus->set_foreground(testing::kOtherWindow); },
       "keyboard replacement interrupted between delete and insert", 20, 0},
      {"focus moved during text", 0,
       [](TypingFixture& f) { f.focus->set_foreground(testing::kOtherWindow); },
       "keyboard replacement interrupted before Unicode batch", 0, 32},
      // The same program's other top-level window is another window: typing stops.
      {"dialog of the same program", 0,
       [](TypingFixture& f) { f.focus->set_foreground(testing::kSameAppDialog); },
       "keyboard replacement interrupted before Unicode batch", 0, 32},
      // No window has the focus: typing stops.
      {"no foreground window", 0, [](TypingFixture& f) { f.focus->set_foreground(0); },
       "keyboard replacement interrupted before Unicode batch", 0, 32},
      {"recording stopped (recording required)", 0,
       [](TypingFixture& f) { f.session.is_recording = false; },
       "keyboard replacement interrupted before Unicode batch", 0, 32},
  };
  for (const auto& c : cases) {
    TypingFixture f;
    // The change comes while the first batch is being sent.
    f.output->before_send = [&](std::size_t call) {
      if (call == 0) c.after_first_call(f);
    };
    const TypingResult result =
        replace_typed_text(*f.simulator, c.backspaces, text, f.guard(/*require_recording=*/true));
    ASSERT_TRUE(std::holds_alternative<TypingFailure>(result)) << c.name;
    const auto& failure = std::get<TypingFailure>(result);
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.deleted, c.deleted) << c.name;
    EXPECT_EQ(failure.typed, c.typed) << c.name;
    EXPECT_EQ(f.output->calls().size(), 1u) << c.name;  // no batch after the change
    EXPECT_EQ(f.output->end_typing_count(), 1u) << c.name;
  }
}

TEST(ReplaceTypedText, KeepsTypingWhileTheFocusStaysInTheTargetWindow) {
  TypingFixture f;
  f.output->before_send = [&](std::size_t call) {
    if (call == 0) f.focus->set_foreground(testing::kTargetChild);  // same top-level window
  };
  const TypingResult result = replace_typed_text(*f.simulator, 0, repeat("a", 70), f.guard());
  EXPECT_TRUE(std::holds_alternative<TypingReport>(result));
  EXPECT_EQ(f.output->typed_text(), repeat("a", 70));

  // A session that captured no window types wherever the focus is.
  TypingFixture none;
  none.focus->set_foreground(testing::kOtherWindow);
  TypingGuard guard{none.session, 7, false, TypingTarget{}};
  EXPECT_TRUE(
      std::holds_alternative<TypingReport>(replace_typed_text(*none.simulator, 0, "x", guard)));
}

TEST(ReplaceTypedText, CountsWhatArrivedWhenTheSystemAcceptsOnlyPart) {
  const struct {
    const char* name;
    std::size_t backspaces;
    std::vector<std::size_t> accept;  // per call: first the batch, then the lone key-up
    std::string message;
    std::size_t deleted;
    std::size_t typed;
    std::size_t calls;
  } cases[] = {
      {"odd count in a Unicode batch, key-up released",
       0,
       {64, 31, 1},
       "SendInput accepted 31/64 events while dispatching Unicode batch; incomplete key pair was "
       "released",
       0,
       32 + 15,
       3},
      {"odd count, key-up refused too",
       0,
       {64, 31, 0},
       "SendInput accepted 31/64 events while dispatching Unicode batch; WARNING: failed to "
       "release "
       "incomplete key pair",
       0,
       32 + 15,
       3},
      {"even count in a Backspace batch",
       40,
       {64, 10},
       "SendInput accepted 10/16 events while dispatching Backspace batch",
       32 + 5,
       0,
       2},
      {"nothing accepted",
       40,
       {0},
       "SendInput accepted 0/64 events while dispatching Backspace batch",
       0,
       0,
       1},
  };
  for (const auto& c : cases) {
    TypingFixture f;
    for (const std::size_t n : c.accept) f.output->accept_next(n);
    const TypingResult result =
        replace_typed_text(*f.simulator, c.backspaces, repeat("a", 96), f.guard());
    ASSERT_TRUE(std::holds_alternative<TypingFailure>(result)) << c.name;
    const auto& failure = std::get<TypingFailure>(result);
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.deleted, c.deleted) << c.name;
    EXPECT_EQ(failure.typed, c.typed) << c.name;
    EXPECT_EQ(f.output->calls().size(), c.calls) << c.name;
  }
  // The lone key-up is the event at the accepted index.
  TypingFixture f;
  f.output->accept_next(31);
  (void)replace_typed_text(*f.simulator, 0, "abcdefghijklmnopqrstuvwxyz012345", f.guard());
  ASSERT_EQ(f.output->calls().size(), 2u);
  EXPECT_EQ(f.output->calls()[1], (std::vector<KeyInput>{KeyInput::text_up(u'p')}));
}

// The output stops part-way to wait (its keys for the next characters are still in use): typing
// waits as asked, then looks again at the session, the user's keys and the focus before it sends
// the rest.
TEST(ReplaceTypedText, WaitsWhereTheOutputAsksAndChecksAgainBeforeGoingOn) {
  const struct {
    const char* name;
    std::size_t backspaces;
    std::function<void(TypingFixture&)> during_wait;
    std::optional<std::string> message;  // none: everything typed
    std::size_t deleted;
    std::size_t typed;
  } cases[] = {
      {"nothing changed", 0, [](TypingFixture&) {}, std::nullopt, 0, 40},
      {"focus moved", 0, [](TypingFixture& f) { f.focus->set_foreground(testing::kOtherWindow); },
       "keyboard replacement interrupted while waiting for the target", 0, 5},
      {"user key", 0, [](TypingFixture& f) { f.session.physical_input_detected = true; },
       "keyboard replacement interrupted while waiting for the target", 0, 5},
      {"newer session", 0, [](TypingFixture& f) { f.session.session_generation = 8; },
       "keyboard replacement interrupted while waiting for the target", 0, 5},
      // Backspaces wait the same way.
      {"focus moved during the erase", 20,
       [](TypingFixture& f) { f.focus->set_foreground(testing::kOtherWindow); },
       "keyboard replacement interrupted while waiting for the target", 5, 0},
  };
  for (const auto& c : cases) {
    TypingFixture f;
    f.output->accept_next(10);
    f.output->wait_after_next(1000ms);
    f.output->during_wait = [&](std::size_t) { c.during_wait(f); };
    const TypingResult result =
        replace_typed_text(*f.simulator, c.backspaces, repeat("a", 40), f.guard());
    ASSERT_EQ(f.output->waits().size(), 1u) << c.name;
    EXPECT_GT(f.output->waits()[0], 500ms) << c.name;
    if (!c.message) {
      ASSERT_TRUE(std::holds_alternative<TypingReport>(result)) << c.name;
      EXPECT_EQ(f.output->typed_text(), repeat("a", 40)) << c.name;
      // The first batch was sent in two calls, its rest after the wait.
      EXPECT_EQ(call_sizes(*f.output), (std::vector<std::size_t>{64, 54, 16})) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TypingFailure>(result)) << c.name;
    const auto& failure = std::get<TypingFailure>(result);
    EXPECT_EQ(failure.message, *c.message) << c.name;
    EXPECT_EQ(failure.deleted, c.deleted) << c.name;
    EXPECT_EQ(failure.typed, c.typed) << c.name;
    EXPECT_EQ(f.output->calls().size(), 1u) << c.name << ": nothing sent after the wait";
    EXPECT_EQ(f.output->end_typing_count(), 1u) << c.name;
  }
}

TEST(Modifiers, HeldModifiersAreLiftedAndPressedAgainOnlyWhileStillHeld) {
  const struct {
    const char* name;
    bool physically_held_after;
    bool logically_down_after;  // the user pressed it again meanwhile
    bool pressed_again;
  } cases[] = {
      {"still held", true, false, true},
      {"let go during typing", false, false, false},
      {"held and already down again", true, true, false},
  };
  for (const auto& c : cases) {
    TypingFixture f;
    f.output->hold(platform::kVkLMenu);
    f.hold_physically(platform::kVkLMenu, true);
    f.output->before_send = [&](std::size_t call) {
      if (call != 1) return;
      f.hold_physically(platform::kVkLMenu, c.physically_held_after);
      if (c.logically_down_after) f.output->hold(platform::kVkLMenu);
    };
    (void)replace_typed_text(*f.simulator, 0, "hi", f.guard());
    const auto calls = f.output->calls();
    ASSERT_GE(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0], (std::vector<KeyInput>{KeyInput::key_up(platform::kVkLMenu)})) << c.name;
    // Alt comes back with a Ctrl tap after it: the user's own release is then no lone tap.
    const bool pressed = calls.size() == 3 &&
                         calls[2] == std::vector<KeyInput>{KeyInput::key_down(platform::kVkLMenu),
                                                           KeyInput::key_down(platform::kVkControl),
                                                           KeyInput::key_up(platform::kVkControl)};
    EXPECT_EQ(pressed, c.pressed_again) << c.name;
    EXPECT_EQ(calls.size(), c.pressed_again ? 3u : 2u) << c.name;
  }
}

TEST(Modifiers, TheCtrlTapBeforeAltOrWinIsASwitch) {
  for (const bool tap : {false, true}) {
    KeyboardSimulatorOptions options;
    options.ctrl_tap_before_menu_modifiers = tap;
    TypingFixture f(options);
    f.output->hold(platform::kVkLMenu);
    f.output->hold(platform::kVkRShift);
    EXPECT_EQ(release_held_modifiers(*f.simulator),
              (std::vector<VirtualKey>{platform::kVkLMenu, platform::kVkRShift}));
    std::vector<KeyInput> expected;
    if (tap) {
      expected = {KeyInput::key_down(platform::kVkControl), KeyInput::key_up(platform::kVkControl)};
    }
    expected.push_back(KeyInput::key_up(platform::kVkLMenu));
    expected.push_back(KeyInput::key_up(platform::kVkRShift));
    ASSERT_EQ(f.output->calls().size(), 1u);
    EXPECT_EQ(f.output->calls()[0], expected);
  }
  // Shift alone needs no tap either way.
  KeyboardSimulatorOptions options;
  options.ctrl_tap_before_menu_modifiers = true;
  TypingFixture f(options);
  f.output->hold(platform::kVkLShift);
  (void)release_held_modifiers(*f.simulator);
  EXPECT_EQ(f.output->calls()[0], (std::vector<KeyInput>{KeyInput::key_up(platform::kVkLShift)}));
}

TEST(Modifiers, AreRestoredAfterAnInterruptedRunToo) {
  TypingFixture f;
  f.output->hold(platform::kVkLControl);
  f.hold_physically(platform::kVkLControl, true);
  f.session.physical_input_detected = true;
  const TypingResult result = replace_typed_text(*f.simulator, 0, "abc", f.guard());
  ASSERT_TRUE(std::holds_alternative<TypingFailure>(result));
  EXPECT_EQ(f.output->keys_down(), (std::set<VirtualKey>{platform::kVkLControl}));
  EXPECT_EQ(f.output->end_typing_count(), 1u);
}

TEST(Chords, CopyAndPasteUseShiftInTerminalEmulators) {
  const struct {
    const char* window_class;
    bool shift;
  } cases[] = {
      {"Gedit", false}, {"Gnome-terminal", true}, {"XTerm", true}, {"kitty", true}, {"", false}};
  for (const auto& c : cases) {
    TypingFixture f;
    f.focus->add_window(testing::kOtherWindow, 0, 9, c.window_class);
    f.focus->set_foreground(testing::kOtherWindow);
    f.simulator->send_copy_chord();
    EXPECT_TRUE(f.simulator->send_paste_chord());
    const auto calls = f.output->calls();
    ASSERT_EQ(calls.size(), 2u) << c.window_class;
    for (std::size_t i = 0; i < 2; ++i) {
      const VirtualKey letter = i == 0 ? 0x43 : 0x56;
      std::vector<KeyInput> expected{KeyInput::key_down(platform::kVkControl)};
      if (c.shift) expected.push_back(KeyInput::key_down(platform::kVkShift));
      expected.push_back(KeyInput::key_down(letter));
      expected.push_back(KeyInput::key_up(letter));
      if (c.shift) expected.push_back(KeyInput::key_up(platform::kVkShift));
      expected.push_back(KeyInput::key_up(platform::kVkControl));
      EXPECT_EQ(calls[i], expected) << c.window_class;
    }
    // The copy waits 30 ms before and after its chord; the paste does not wait.
    EXPECT_EQ(f.recorded_pauses(), (std::vector<std::chrono::milliseconds>{30ms, 30ms}));
  }
}

TEST(Chords, ARefusedChordIsLoggedAndLeavesNoKeyDown) {
  (void)kelo::testing::test_log_folder();
  TypingFixture f;
  f.output->accept_next(2);  // Ctrl and C down, not up
  f.simulator->send_copy_chord();
  EXPECT_TRUE(f.output->keys_down().empty());
  EXPECT_EQ(f.output->calls()[1], (std::vector<KeyInput>{KeyInput::key_up(0x43),
                                                         KeyInput::key_up(platform::kVkControl)}));
  f.output->accept_next(3);  // Ctrl down, V down and up
  EXPECT_FALSE(f.simulator->send_paste_chord());
  EXPECT_TRUE(f.output->keys_down().empty());
  const std::string log = kelo::testing::flush_test_log();
  EXPECT_NE(log.find("[WARN] [Keyboard] SendInput accepted 2/4 events for copy; target may block "
                     "injection (UIPI/elevated window)"),
            std::string::npos);
  EXPECT_NE(log.find("[WARN] [Keyboard] SendInput accepted 3/4 events for paste; target may block "
                     "injection (UIPI/elevated window)"),
            std::string::npos);
  EXPECT_EQ(f.output->end_typing_count(), 0u);  // a chord is no typing run
}

}  // namespace
}  // namespace kelo::dictation

namespace kelo::dictation {
namespace {

// The hook's view lags: the user let go of Shift while Kelo had it lifted, the hook still says it
// is held, so Kelo presses it again. When the hook then reports the release, Kelo's press goes up.
TEST(ModifiersPressedAgain, GoUpWhenTheHookReportsTheUsersRelease) {
  testing::TypingFixture f;
  f.output->hold(platform::kVkLShift);
  f.hold_physically(platform::kVkLShift, true);
  (void)replace_typed_text(*f.simulator, 0, "abc", f.guard());
  ASSERT_EQ(f.output->keys_down(), (std::set<VirtualKey>{platform::kVkLShift}));
  f.hold_physically(platform::kVkLShift, false);
  f.simulator->on_physical_key_up(platform::kVkLShift);
  EXPECT_TRUE(f.output->keys_down().empty());
  // Only Kelo's own press is taken back: a key the user presses again stays with the user.
  f.output->hold(platform::kVkLControl);
  const auto calls = f.output->calls().size();
  f.simulator->on_physical_key_up(platform::kVkLControl);
  f.simulator->on_physical_key_up(platform::kVkLShift);
  EXPECT_EQ(f.output->calls().size(), calls);
  EXPECT_EQ(f.output->keys_down(), (std::set<VirtualKey>{platform::kVkLControl}));
}

// The hook's view is brought up to date before a lifted modifier is pressed again: a release it
// had not handled yet keeps Kelo from pressing the key at all.
TEST(ModifiersPressedAgain, OnlyWhenTheHookCaughtUpStillSaysHeld) {
  KeyboardSimulatorOptions options;
  testing::TypingFixture* fixture = nullptr;
  std::size_t catch_ups = 0;
  options.catch_up = [&] {
    ++catch_ups;
    fixture->hold_physically(platform::kVkLShift, false);  // the release it had not handled
    return true;
  };
  testing::TypingFixture f(options);
  fixture = &f;
  f.output->hold(platform::kVkLShift);
  f.hold_physically(platform::kVkLShift, true);
  (void)replace_typed_text(*f.simulator, 0, "abc", f.guard());
  EXPECT_EQ(catch_ups, 1u);
  EXPECT_TRUE(f.output->keys_down().empty());
}

// The user lets go of Shift right as Kelo presses it again, before the run has ended: the hook's
// report finds the run still under way, and the run takes its press back before it ends.
TEST(ModifiersPressedAgain, AReleaseReportedBeforeTheRunEndsIsNotLost) {
  testing::TypingFixture f;
  f.output->hold(platform::kVkLShift);
  f.hold_physically(platform::kVkLShift, true);
  f.output->before_send = [&](std::size_t call) {
    if (call != 2) return;  // the lift, the text, then the press again
    f.hold_physically(platform::kVkLShift, false);
    std::thread hook([&] { f.simulator->on_physical_key_up(platform::kVkLShift); });
    hook.join();
  };
  (void)replace_typed_text(*f.simulator, 0, "abc", f.guard());
  EXPECT_EQ(f.output->calls().size(), 4u);
  EXPECT_TRUE(f.output->keys_down().empty());
}

// A hook that could not catch up may still count a released key as held: nothing is pressed
// again on its word.
TEST(ModifiersPressedAgain, NotWhenTheHookCouldNotCatchUp) {
  (void)kelo::testing::test_log_folder();
  KeyboardSimulatorOptions options;
  options.catch_up = [] { return false; };
  testing::TypingFixture f(options);
  f.output->hold(platform::kVkLShift);
  f.hold_physically(platform::kVkLShift, true);
  (void)replace_typed_text(*f.simulator, 0, "abc", f.guard());
  EXPECT_TRUE(f.output->keys_down().empty());
  EXPECT_EQ(f.output->calls().size(), 2u);
}

// Live runs while the user holds Alt: it is lifted once and stays up between runs; the first run
// that ends live typing presses it again, followed by a Ctrl tap.
TEST(ModifiersPressedAgain, AHeldAltStaysUpBetweenLiveRuns) {
  testing::TypingFixture f;
  f.output->hold(platform::kVkLMenu);
  f.hold_physically(platform::kVkLMenu, true);
  for (int run = 0; run < 3; ++run) {
    (void)replace_typed_text(*f.simulator, 0, "ab", f.guard(true));
    EXPECT_TRUE(f.output->keys_down().empty()) << run;
  }
  std::size_t alt_events = 0;
  for (const auto& call : f.output->calls()) {
    for (const KeyInput& e : call)
      alt_events += e.kind == KeyInput::Kind::kKey && e.key == platform::kVkLMenu;
  }
  EXPECT_EQ(alt_events, 1u);  // the one lift
  (void)replace_typed_text(*f.simulator, 0, "c", f.guard(false));
  EXPECT_EQ(f.output->keys_down(), (std::set<VirtualKey>{platform::kVkLMenu}));
  EXPECT_EQ(f.output->calls().back(),
            (std::vector<KeyInput>{KeyInput::key_down(platform::kVkLMenu),
                                   KeyInput::key_down(platform::kVkControl),
                                   KeyInput::key_up(platform::kVkControl)}));
  // Let go while kept up: nothing is pressed again.
  (void)replace_typed_text(*f.simulator, 0, "d", f.guard(true));
  f.hold_physically(platform::kVkLMenu, false);
  f.simulator->on_physical_key_up(platform::kVkLMenu);
  (void)replace_typed_text(*f.simulator, 0, "e", f.guard(false));
  EXPECT_TRUE(f.output->keys_down().empty());
}

}  // namespace
}  // namespace kelo::dictation
