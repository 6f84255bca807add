/*
 * Feeds key events one at a time to the hook engine and checks for each whether it is kept from
 * the window and which actions it asks for, in order. Most cases are tables for run_scenarios,
 * which installs a hotkey in a HotkeyHookState, builds an engine on that state and compares its
 * decisions. A flag selects between a hook that can hold key-ups back and one that cannot, and
 * each kind has its own table. The last two tests check the modifier rule and the list of key
 * grabs directly. The engine keeps using the state it was given, so a hotkey installed later or a
 * change to the Escape flag takes effect on the same engine.
 */
#include "dictation/hotkey/hook_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace kelo::dictation {
namespace {

using namespace platform;
using A = HookAction;

constexpr VirtualKey kV = 0x56;
constexpr VirtualKey kKeyA = 0x41;
constexpr VirtualKey kF9 = 0x78;

// One event with the expected decision. The order of the actions counts, and `swallow` true means
// that the window does not get the event.
struct Step {
  KeyEvent event;
  bool swallow;
  std::vector<HookAction> actions;
};

KeyEvent down(VirtualKey key) { return KeyEvent{key, 0, true, false, false}; }
KeyEvent up(VirtualKey key) { return KeyEvent{key, 0, false, false, false}; }
// Works on a copy, so it can wrap down() or up() within a table.
KeyEvent injected(KeyEvent event) {
  event.injected = true;
  return event;
}

const char* name_of(HookAction action) {
  switch (action) {
    case A::kReportPress:
      return "press";
    case A::kReportRelease:
      return "release";
    case A::kApplyDeferred:
      return "apply-deferred";
    case A::kCancel:
      return "cancel";
    case A::kUserInput:
      return "user-input";
    case A::kCtrlTap:
      return "ctrl-tap";
    case A::kCtrlTapThenRelease:
      return "ctrl-tap-then-release";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn about an action without a name.
  return "?";
}

std::string describe(const std::vector<HookAction>& actions) {
  std::string text = "[";
  // The text is longer than 1 once something follows the bracket, which puts a space before all
  // but the first name: "[ctrl-tap release]", or "[]" for no actions.
  for (auto a : actions) text += std::string(text.size() > 1 ? " " : "") + name_of(a);
  return text + "]";
}

struct Scenario {
  std::string name;
  std::string hotkey;
  // Whether Escape cancels; set once before the first step and the same for the whole scenario.
  bool armed;
  std::vector<Step> steps;
};

// Each scenario starts with a new state and engine, so keys held in one cannot affect the next.
// The steps within one build on each other: the engine remembers which keys are down and whether
// the hotkey is held.
void run_scenarios(const std::vector<Scenario>& scenarios, bool menus_closed_at_press) {
  (void)kelo::testing::test_log_folder();
  for (const auto& scenario : scenarios) {
    HotkeyHookState state;
    // A hotkey that cannot be parsed ends this function and skips the remaining scenarios.
    ASSERT_TRUE(install_hotkey(state, scenario.hotkey)) << scenario.name;
    state.escape_cancel_armed = scenario.armed;
    HookEngine engine(state, menus_closed_at_press);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      const HookDecision decision = engine.on_key_event(step.event);
      EXPECT_EQ(decision.swallow, step.swallow) << scenario.name << ", step " << i + 1;
      // Compared as text so that a failure shows the names of the actions.
      EXPECT_EQ(describe(decision.actions), describe(step.actions))
          << scenario.name << ", step " << i + 1;
    }
    // Every reported press needs its release by the end of the steps, or a recording would have no
    // end.
    EXPECT_FALSE(state.hotkey_held.load()) << scenario.name << ": a press is left open";
  }
}

// The hook of the Windows kind: key-ups can be held back, menus are kept closed at the release.
TEST(HookEngine, DecidesEveryEventAsTheHookThatCanHoldKeyUpsBack) {
  // A window that sees Alt go down and up with nothing between opens its menu, so a Ctrl tap is
  // put in while Alt is down. With Alt+V the tap follows V up; if Alt comes up first, its key-up
  // is swallowed and replaced by a tap and a release. No tap is needed when the hotkey contains
  // Ctrl, or when the Alt that completed it was swallowed at both ends. A hotkey of modifiers ends
  // as soon as either one goes up, one with a main key only when that key goes up.
  run_scenarios(
      {
          {"Alt+V held: one press, repeats swallowed, one release",
           "Alt+V",
           false,
           {{down(kVkLMenu), false, {}},
            {down(kV), true, {A::kReportPress}},
            {down(kV), true, {}},
            {down(kV), true, {}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred, A::kCtrlTap}},
            {up(kVkLMenu), false, {}}}},
          {"Alt released before V: Alt-up replaced, release at V up",
           "Alt+V",
           false,
           {{down(kVkLMenu), false, {}},
            {down(kV), true, {A::kReportPress}},
            {up(kVkLMenu), true, {A::kCtrlTapThenRelease}},
            {down(kV), true, {}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred}}}},
          {"V without Alt reaches the window and is user input",
           "Alt+V",
           false,
           {{down(kV), false, {A::kUserInput}}, {up(kV), false, {}}}},
          {"Extra modifiers held still trigger",
           "Alt+V",
           false,
           {{down(kVkLControl), false, {}},
            {down(kVkRMenu), false, {}},
            {down(kV), true, {A::kReportPress}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred, A::kCtrlTap}},
            {up(kVkRMenu), false, {}},
            {up(kVkLControl), false, {}}}},
          {"A hotkey with Ctrl needs no Ctrl tap",
           "Ctrl+Alt+V",
           false,
           {{down(kVkLControl), false, {}},
            {down(kVkLMenu), false, {}},
            {down(kV), true, {A::kReportPress}},
            {up(kVkLMenu), false, {}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLControl), false, {}}}},
          {"Shift+V with only Ctrl held does not trigger",
           "Shift+V",
           false,
           {{down(kVkLControl), false, {}},
            {down(kV), false, {A::kUserInput}},
            {up(kV), false, {}},
            {up(kVkLControl), false, {}}}},
          {"F9 alone",
           "F9",
           false,
           {{down(kF9), true, {A::kReportPress}},
            {down(kF9), true, {}},
            {up(kF9), true, {A::kReportRelease, A::kApplyDeferred}}}},
          {"Alt+Shift, Alt first: Shift swallowed, Ctrl tap at Shift up",
           "Alt+Shift",
           false,
           {{down(kVkLMenu), false, {}},
            {down(kVkLShift), true, {A::kReportPress}},
            {up(kVkLShift), true, {A::kCtrlTap, A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLMenu), false, {}}}},
          {"Alt+Shift, Alt first, Alt released first: Alt-up replaced",
           "Alt+Shift",
           false,
           {{down(kVkLMenu), false, {}},
            {down(kVkLShift), true, {A::kReportPress}},
            {up(kVkLMenu), true, {A::kCtrlTapThenRelease, A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLShift), true, {}}}},
          {"Alt+Shift, Shift first: Alt swallowed at both ends",
           "Alt+Shift",
           false,
           {{down(kVkRShift), false, {}},
            {down(kVkLMenu), true, {A::kReportPress}},
            {up(kVkLMenu), true, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkRShift), false, {}}}},
          {"Ctrl+Win: Win swallowed at both ends, Ctrl passes, no tap",
           "Ctrl+Win",
           false,
           {{down(kVkLControl), false, {}},
            {down(kVkLWin), true, {A::kReportPress}},
            {up(kVkLWin), true, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLControl), false, {}}}},
          {"Modifier-only hotkey: other keys are user input",
           "Ctrl+Win",
           false,
           {{down(kKeyA), false, {A::kUserInput}}, {up(kKeyA), false, {}}}},
          {"Escape armed cancels and is swallowed",
           "Alt+V",
           true,
           {{down(kVkEscape), true, {A::kCancel}}, {up(kVkEscape), false, {}}}},
          {"Escape not armed is an ordinary key",
           "Alt+V",
           false,
           {{down(kVkEscape), false, {A::kUserInput}}, {up(kVkEscape), false, {}}}},
          {"Injected events are never a hotkey, a cancel or user input",
           "Alt+V",
           true,
           {{down(kVkLMenu), false, {}},
            {injected(down(kV)), false, {}},
            {injected(up(kV)), false, {}},
            {injected(down(kVkEscape)), false, {}},
            {injected(down(kKeyA)), false, {}},
            {up(kVkLMenu), false, {}}}},
          {"Injected modifiers do not count as held",
           "Alt+V",
           false,
           {{injected(down(kVkLMenu)), false, {}}, {down(kV), false, {A::kUserInput}}}},
      },
      /*menus_closed_at_press=*/false);
}

// The X11 hook: key-ups have reached the window when the hook sees them, so the Ctrl tap that
// keeps menus closed comes right after the swallowed press, and modifier key-ups pass.
TEST(HookEngine, KeepsMenusClosedAtThePressWhereKeyUpsCannotBeHeldBack) {
  // The tap is needed when Alt or Win reached the window before the press was swallowed. Alt+Shift
  // shows both sides: with Alt first the window knows of Alt and the tap follows the press; with
  // Shift first Alt is the swallowed key and there is no tap. Shift going up then ends the hotkey
  // and passes, while the later Alt up is still swallowed, because the window never saw it go
  // down.
  run_scenarios(
      {
          {"Alt+V held",
           "Alt+V",
           false,
           {{down(kVkLMenu), false, {}},
            {down(kV), true, {A::kReportPress, A::kCtrlTap}},
            {down(kV), true, {}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLMenu), false, {}}}},
          {"Alt released before V: Alt-up passes, repeats stay back, release at V up",
           "Alt+V",
           false,
           {{down(kVkLMenu), false, {}},
            {down(kV), true, {A::kReportPress, A::kCtrlTap}},
            {up(kVkLMenu), false, {}},
            {down(kV), true, {}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred}}}},
          {"Win+V taps too",
           "Win+V",
           false,
           {{down(kVkLWin), false, {}},
            {down(kV), true, {A::kReportPress, A::kCtrlTap}},
            {up(kVkLWin), false, {}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred}}}},
          {"Shift+V never taps",
           "Shift+V",
           false,
           {{down(kVkLShift), false, {}},
            {down(kV), true, {A::kReportPress}},
            {up(kV), true, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLShift), false, {}}}},
          {"Alt+Shift, Alt first: tap at the press",
           "Alt+Shift",
           false,
           {{down(kVkLMenu), false, {}},
            {down(kVkLShift), true, {A::kReportPress, A::kCtrlTap}},
            {up(kVkLMenu), false, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLShift), true, {}}}},
          {"Alt+Shift, Shift first: Alt never reached the window, no tap",
           "Alt+Shift",
           false,
           {{down(kVkLShift), false, {}},
            {down(kVkLMenu), true, {A::kReportPress}},
            {up(kVkLShift), false, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLMenu), true, {}}}},
          {"Ctrl+Alt (Ctrl first): Ctrl reached the window, no tap",
           "Ctrl+Alt",
           false,
           {{down(kVkLControl), false, {}},
            {down(kVkLMenu), true, {A::kReportPress}},
            {up(kVkLMenu), true, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkLControl), false, {}}}},
          {"Ctrl+Win",
           "Ctrl+Win",
           false,
           {{down(kVkRControl), false, {}},
            {down(kVkRWin), true, {A::kReportPress}},
            {up(kVkRWin), true, {A::kReportRelease, A::kApplyDeferred}},
            {up(kVkRControl), false, {}}}},
      },
      /*menus_closed_at_press=*/true);
}

// The key of the event itself is judged by its direction, since the recorded state may not include
// it yet; the other keys are looked up in that state.
TEST(HookEngine, ModifiersHeldFollowsTheKeyOfTheEvent) {
  PhysicalKeyState keys;
  // The key going down counts as held, going up as released.
  EXPECT_TRUE(hotkey_modifiers_held(kModAlt, kVkLMenu, true, keys));
  EXPECT_FALSE(hotkey_modifiers_held(kModAlt, kV, true, keys));
  // Left and right keys are recorded separately, and either one satisfies the modifier.
  keys.update(kVkRMenu, true);
  EXPECT_TRUE(hotkey_modifiers_held(kModAlt, kV, true, keys));
  EXPECT_TRUE(hotkey_modifiers_held(kModAlt, kV, false, keys));
  // The right Alt is still recorded as down, yet the left one going up counts as Alt released.
  EXPECT_FALSE(hotkey_modifiers_held(kModAlt, kVkLMenu, false, keys));  // either side going up
  // All modifiers in the mask must be held; Alt alone is not enough until Win is added below.
  EXPECT_FALSE(hotkey_modifiers_held(kModAlt | kModWin, kV, true, keys));
  keys.update(kVkRWin, true);
  EXPECT_TRUE(hotkey_modifiers_held(kModAlt | kModWin, kV, true, keys));
  EXPECT_FALSE(hotkey_modifiers_held(kModAlt | kModWin, kVkLWin, false, keys));
  // An empty mask is satisfied whatever is held, which a hotkey such as F9 alone depends on.
  EXPECT_TRUE(hotkey_modifiers_held(0, kV, true, keys));
}

// The grabs depend on the current state, so the list has to be asked for again after a key event,
// a new hotkey or a change to the Escape flag.
TEST(HookEngine, GrabsTheHotkeyItsMainKeyWhileHeldAndEscapeWhileArmed) {
  // No hotkey is installed here, so the first check also shows that a new state starts with Alt+V.
  HotkeyHookState state;
  HookEngine engine(state, true);
  using G = std::vector<KeyGrab>;
  EXPECT_EQ(engine.key_grabs(), (G{{kV, kModAlt}}));
  (void)engine.on_key_event(down(kVkLMenu));
  (void)engine.on_key_event(down(kV));
  // While the hotkey is held, V is grabbed without a modifier. Alt may come up first, and the
  // repeats and the key-up of V must still arrive at the hook.
  EXPECT_EQ(engine.key_grabs(), (G{{kV, 0}}));
  state.escape_cancel_armed = true;
  EXPECT_EQ(engine.key_grabs(), (G{{kV, 0}, {kVkEscape, 0}}));
  (void)engine.on_key_event(up(kV));
  // After the release the grab needs Alt again, so a plain V goes to the window. Escape stays
  // grabbed for as long as it is armed.
  EXPECT_EQ(engine.key_grabs(), (G{{kV, kModAlt}, {kVkEscape, 0}}));

  ASSERT_TRUE(install_hotkey(state, "Alt+Shift"));
  state.escape_cancel_armed = false;
  // Either modifier may be pressed last and on either side, so 2 modifiers with 2 keys each give 4
  // grabs, each requiring the other modifier.
  EXPECT_EQ(engine.key_grabs(), (G{{kVkLMenu, kModShift},
                                   {kVkRMenu, kModShift},
                                   {kVkLShift, kModAlt},
                                   {kVkRShift, kModAlt}}));
  // Installing replaces the earlier hotkey on the same engine, and none of the four grabs remains.
  ASSERT_TRUE(install_hotkey(state, "F9"));
  EXPECT_EQ(engine.key_grabs(), (G{{kF9, 0}}));
}

}  // namespace
}  // namespace kelo::dictation
