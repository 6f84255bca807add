// The keyboard hook's process-wide state: the installed hotkey, a change deferred while it is held,
// the press in progress and whether Escape cancels. Atomics: the settings command and start-up
// change the hotkey and the session tasks arm Escape while the hook thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "dictation/hotkey/hotkey_code.h"
#include "util/result.h"

namespace kelo::dictation {

struct HotkeyHookState {
  std::atomic<HotkeyCode> current_hotkey{kDefaultHotkeyCode};
  std::atomic<HotkeyCode> pending_hotkey{kNoHotkey};
  // A press of the hotkey was reported and its release not yet.
  std::atomic<bool> hotkey_held{false};
  // The key-up of the main key is held back.
  std::atomic<bool> swallow_key_up{false};
  std::atomic<bool> escape_cancel_armed{false};
  // Modifier-only hotkeys: the modifier bits whose key-down was held back.
  std::atomic<std::uint32_t> held_modifier_mask{0};
};

// Installs the hotkey text, or defers it while the current hotkey is held (logged); the error is
// "Unsupported hotkey: {text}" and leaves the installed hotkey as it was.
util::Status install_hotkey(HotkeyHookState& state, std::string_view text);
// Installs a deferred hotkey, if any; the hook calls it after each reported release.
void apply_deferred_hotkey(HotkeyHookState& state);

}  // namespace kelo::dictation
