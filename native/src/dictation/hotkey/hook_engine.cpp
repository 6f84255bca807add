/*
 * Turns each physical key event into a verdict, swallow or pass, and an ordered list of actions.
 * An event is judged against the keys held before it and only then recorded, so the checks treat
 * its own key separately. Escape is looked at first, then one of two paths: hotkeys with a main
 * key, or hotkeys of modifiers alone. Both paths work on the atomics of the shared hook state,
 * where hotkey_held pairs a reported press with one release. The grab list is derived from that
 * same state.
 */
#include "dictation/hotkey/hook_engine.h"

namespace kelo::dictation {
namespace {

using namespace platform;

constexpr std::uint32_t kMenuModifiers = kModAlt | kModWin;

bool is_modifier_key(VirtualKey key) { return modifier_class(key) != 0; }

}  // namespace

// Codes 0 to 255 fill four 64-bit words and higher ones are ignored: V, 0x56 = 86, is bit 22 of
// word 1.
void PhysicalKeyState::update(VirtualKey key, bool down) {
  if (key >= 256) return;
  const std::uint64_t bit = std::uint64_t{1} << (key % 64);
  if (down) {
    down_[key / 64].fetch_or(bit, std::memory_order_relaxed);
  } else {
    down_[key / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}

bool PhysicalKeyState::test(VirtualKey key) const {
  return key < 256 && (down_[key / 64].load(std::memory_order_relaxed) >> (key % 64)) & 1;
}

void PhysicalKeyState::clear() {
  for (auto& word : down_) word.store(0, std::memory_order_relaxed);
}

bool PhysicalKeyState::is_down(VirtualKey key) const {
  switch (key) {
    case kVkControl:
      return test(kVkControl) || test(kVkLControl) || test(kVkRControl);
    case kVkMenu:
      return test(kVkMenu) || test(kVkLMenu) || test(kVkRMenu);
    case kVkShift:
      return test(kVkShift) || test(kVkLShift) || test(kVkRShift);
    default:
      return test(key);
  }
}

// `keys` does not contain this event yet, so the event's own key is judged by `down` instead. With
// Alt+V, one Alt going up gives false even while the other Alt is still down.
bool hotkey_modifiers_held(std::uint32_t modifiers, VirtualKey key, bool down,
                           const PhysicalKeyState& keys) {
  constexpr struct {
    std::uint32_t bit;
    VirtualKey generic;
  } kClasses[] = {{kModCtrl, kVkControl}, {kModAlt, kVkMenu}, {kModShift, kVkShift}};
  for (const auto& c : kClasses) {
    if ((modifiers & c.bit) == 0) continue;
    const bool own = modifier_class(key) == c.bit;
    const bool held = down ? (own || keys.is_down(c.generic)) : (!own && keys.is_down(c.generic));
    if (!held) return false;
  }
  if ((modifiers & kModWin) == 0) return true;
  const bool own_win = key == kVkLWin || key == kVkRWin;
  const bool win_down = keys.is_down(kVkLWin) || keys.is_down(kVkRWin);
  return down ? (own_win || win_down) : (!own_win && win_down);
}

HookDecision HookEngine::on_key_event(const KeyEvent& event) {
  HookDecision decision;
  // Injected input (Kelo's own typing and taps) is never a hotkey, a cancel or user input, and is
  // not part of what the user holds.
  if (event.injected) return decision;
  // Must come before the update: the decision relies on the key state as it was before this event.
  decide(event, decision);
  keys_.update(event.key, event.down);
  return decision;
}

void HookEngine::decide(const KeyEvent& event, HookDecision& decision) {
  // Only the key-down is taken; the early return keeps it from counting as user input as well.
  if (event.down && event.key == kVkEscape && state_.escape_cancel_armed.load()) {
    decision.actions.push_back(HookAction::kCancel);
    decision.swallow = true;
    return;
  }
  // Loaded once, so modifiers and main key belong to the same hotkey even if another thread
  // installs a new one meanwhile.
  const HotkeyCode code = state_.current_hotkey.load();
  const std::uint32_t modifiers = hotkey_modifiers(code);
  const std::uint32_t key = hotkey_key(code);
  if (key != 0) {
    with_main_key(event, modifiers, key, decision);
  } else {
    modifiers_only(event, modifiers, decision);
  }
  if (!decision.swallow && event.down && !is_modifier_key(event.key)) {
    decision.actions.push_back(HookAction::kUserInput);
  }
}

void HookEngine::with_main_key(const KeyEvent& event, std::uint32_t modifiers, std::uint32_t key,
                               HookDecision& decision) {
  const std::uint32_t bit = modifier_class(event.key);
  // Ctrl in the hotkey already keeps the menus shut, so such a hotkey needs no tap.
  const bool menu_prone = (modifiers & kMenuModifiers) != 0 && (modifiers & kModCtrl) == 0;
  if (bit != 0 && (modifiers & bit) != 0) {
    if (event.down) return;
    // While the main key is down the press goes on and its own key-up will report the release.
    // With it up, a press still open is closed here, and without one the modifier's key-up just
    // passes.
    if (!keys_.is_down(key)) {
      if (!state_.hotkey_held.exchange(false)) return;
      decision.actions.push_back(HookAction::kReportRelease);
      decision.actions.push_back(HookAction::kApplyDeferred);
    }
    // The hotkey's Alt or Win going up alone would open a menu.
    if ((bit & kMenuModifiers) != 0 && (modifiers & kModCtrl) == 0 && !menus_closed_at_press_) {
      decision.actions.push_back(HookAction::kCtrlTapThenRelease);
      decision.swallow = true;
    }
    return;
  }
  if (event.key != key) return;
  const bool held = hotkey_modifiers_held(modifiers, event.key, event.down, keys_);
  if (event.down) {
    // The second condition holds back the repeats of V after Alt of Alt+V went up first.
    if (held || state_.hotkey_held.load()) {
      state_.swallow_key_up.store(true);
      // The exchange reports a press once, however often the key repeats.
      if (!state_.hotkey_held.exchange(true)) {
        decision.actions.push_back(HookAction::kReportPress);
        if (menus_closed_at_press_ && menu_prone && held) {
          decision.actions.push_back(HookAction::kCtrlTap);
        }
      }
      decision.swallow = true;
    } else {
      // A press that is not the hotkey clears a leftover mark, so that its key-up is not held back
      // for an earlier press.
      state_.swallow_key_up.store(false);
    }
    return;
  }
  const bool swallowed_down = state_.swallow_key_up.exchange(false);
  if (state_.hotkey_held.exchange(false)) {
    decision.actions.push_back(HookAction::kReportRelease);
    decision.actions.push_back(HookAction::kApplyDeferred);
    // With V released before Alt, Alt is still down and the tap goes in before its key-up. With
    // Alt released first, `held` is false here and the tap was already sent at Alt's key-up.
    if (!menus_closed_at_press_ && menu_prone && held) {
      decision.actions.push_back(HookAction::kCtrlTap);
    }
    decision.swallow = true;
    return;
  }
  decision.swallow = held || swallowed_down;
}

// The press starts with the key-down that completes the set and ends with the first of its
// modifiers to go up. Only the completing key is held back; the earlier ones have already passed
// to the focused window.
void HookEngine::modifiers_only(const KeyEvent& event, std::uint32_t modifiers,
                                HookDecision& decision) {
  const std::uint32_t bit = modifier_class(event.key);
  if (bit == 0 || (modifiers & bit) == 0) return;
  if (event.down) {
    if (!state_.hotkey_held.load() && hotkey_modifiers_held(modifiers, event.key, true, keys_)) {
      const std::uint32_t mask = state_.held_modifier_mask.fetch_or(bit) | bit;
      state_.hotkey_held.store(true);
      decision.actions.push_back(HookAction::kReportPress);
      // The modifiers whose key-down reached the focused window; Ctrl among them keeps menus shut.
      const bool ctrl_visible = (modifiers & kModCtrl) != 0 && (mask & kModCtrl) == 0;
      if (menus_closed_at_press_ && !ctrl_visible && (modifiers & kMenuModifiers & ~mask) != 0) {
        decision.actions.push_back(HookAction::kCtrlTap);
      }
    }
    // Also catches the repeats of the completing key, whose bit stays in the mask until its
    // key-up.
    decision.swallow = (state_.held_modifier_mask.load() & bit) != 0;
    return;
  }
  const std::uint32_t old_mask = state_.held_modifier_mask.fetch_and(~bit);
  if (state_.hotkey_held.exchange(false)) {
    const bool ctrl_visible = (modifiers & kModCtrl) != 0 && (old_mask & kModCtrl) == 0;
    const std::uint32_t visible_menu = modifiers & kMenuModifiers & ~old_mask;
    if (!menus_closed_at_press_ && !ctrl_visible && visible_menu != 0) {
      // For Alt+Shift with Shift pressed last, the mask is 4 and the visible menu bit is 2. Alt
      // going up first is swallowed and sent again after the tap; Shift going up first needs only
      // a tap, since Alt is still down.
      if ((visible_menu & bit) != 0) {
        decision.actions.push_back(HookAction::kCtrlTapThenRelease);
        decision.actions.push_back(HookAction::kReportRelease);
        decision.actions.push_back(HookAction::kApplyDeferred);
        decision.swallow = true;
        return;
      }
      decision.actions.push_back(HookAction::kCtrlTap);
    }
    decision.actions.push_back(HookAction::kReportRelease);
    decision.actions.push_back(HookAction::kApplyDeferred);
  }
  decision.swallow = (old_mask & bit) != 0;
}

std::vector<KeyGrab> HookEngine::key_grabs() const {
  std::vector<KeyGrab> grabs;
  const HotkeyCode code = state_.current_hotkey.load();
  const std::uint32_t modifiers = hotkey_modifiers(code);
  const std::uint32_t key = hotkey_key(code);
  if (key != 0) {
    // Without modifiers while held, so the main key stays grabbed after a modifier was let go.
    grabs.push_back(KeyGrab{key, state_.hotkey_held.load() ? 0u : modifiers});
  } else {
    // The key-down that completes the combination is the one held back.
    constexpr struct {
      std::uint32_t bit;
      VirtualKey left, right;
    } kSides[] = {{kModCtrl, kVkLControl, kVkRControl},
                  {kModAlt, kVkLMenu, kVkRMenu},
                  {kModShift, kVkLShift, kVkRShift},
                  {kModWin, kVkLWin, kVkRWin}};
    for (const auto& side : kSides) {
      if ((modifiers & side.bit) == 0) continue;
      // Each side of a modifier is paired with the rest of the set: Alt+Shift gives both Alt keys
      // with Shift and both Shift keys with Alt.
      grabs.push_back(KeyGrab{side.left, modifiers & ~side.bit});
      grabs.push_back(KeyGrab{side.right, modifiers & ~side.bit});
    }
  }
  if (state_.escape_cancel_armed.load()) grabs.push_back(KeyGrab{kVkEscape, 0});
  return grabs;
}

}  // namespace kelo::dictation
