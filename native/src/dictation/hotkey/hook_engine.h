// What the keyboard hook does with one key event: pure logic over the hook state and the keys the
// user holds, no OS types. The hook thread feeds it every event and carries out the actions in
// order; the tests drive it with tables.
//
// `menus_closed_at_press`: where a swallowed Alt or Win combination could open a menu (a lone Alt
// press and release opens the menu bar of many programs), a Ctrl tap in between keeps it closed.
// A hook that can hold key-ups back does it at the release: it swallows the modifier's key-up and
// sends Ctrl down, Ctrl up and the key-up itself. One that cannot (X11, where a key-up has reached
// the focused window by the time the hook sees it) taps Ctrl right after the swallowed press while
// the modifier is still down, and lets modifier key-ups pass.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "dictation/hotkey/hook_state.h"
#include "platform/key_codes.h"
#include "platform/keyboard_hook.h"

namespace kelo::dictation {

// The keys the user holds, as the hook saw them (Kelo's own synthetic keys left out). Written by
// the hook thread only; any thread may read it (typing asks which modifiers the user still holds).
class PhysicalKeyState {
 public:
  void update(platform::VirtualKey key, bool down);
  // For the generic Ctrl, Alt and Shift keys: either side.
  bool is_down(platform::VirtualKey key) const;
  void clear();

 private:
  bool test(platform::VirtualKey key) const;
  std::array<std::atomic<std::uint64_t>, 4> down_{};
};

// Whether the hotkey's own modifiers are held at this event (extra modifiers do not matter). The
// key going down counts as held; the key going up counts as released.
bool hotkey_modifiers_held(std::uint32_t modifiers, platform::VirtualKey key, bool down,
                           const PhysicalKeyState& keys);

enum class HookAction {
  kReportPress,         // the hotkey callback with true
  kReportRelease,       // the hotkey callback with false
  kApplyDeferred,       // apply_deferred_hotkey
  kCancel,              // the cancel callback (Escape while armed)
  kUserInput,           // the user-input callback (any other physical key press)
  kCtrlTap,             // Ctrl down, Ctrl up
  kCtrlTapThenRelease,  // Ctrl down, Ctrl up, then this event's key up
};

struct HookDecision {
  bool swallow = false;
  std::vector<HookAction> actions;
};

class HookEngine {
 public:
  HookEngine(HotkeyHookState& state, bool menus_closed_at_press)
      : state_(state), menus_closed_at_press_(menus_closed_at_press) {}

  HookDecision on_key_event(const platform::KeyEvent& event);
  // The presses that must be held back before the hook sees them (for hooks that cannot decide
  // per event): the hotkey in every state where it triggers, its main key while it is held (so
  // its repeats stay back after a modifier went up), Escape while armed.
  std::vector<platform::KeyGrab> key_grabs() const;

  const PhysicalKeyState& keys() const { return keys_; }

 private:
  void decide(const platform::KeyEvent& event, HookDecision& decision);
  void with_main_key(const platform::KeyEvent& event, std::uint32_t modifiers, std::uint32_t key,
                     HookDecision& decision);
  void modifiers_only(const platform::KeyEvent& event, std::uint32_t modifiers,
                      HookDecision& decision);

  HotkeyHookState& state_;
  bool menus_closed_at_press_;
  PhysicalKeyState keys_;
};

}  // namespace kelo::dictation
