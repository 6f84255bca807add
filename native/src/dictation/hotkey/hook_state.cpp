/*
 * Changes the installed hotkey without splitting a press from its release: a change made during a
 * press waits in pending_hotkey until the hook has reported the release.
 */
#include "dictation/hotkey/hook_state.h"

#include <string>

#include "diagnostics/logger.h"

namespace kelo::dictation {

util::Status install_hotkey(HotkeyHookState& state, std::string_view text) {
  const ParsedHotkey parsed = parse_hotkey(text);
  if (!parsed.valid) return util::fail("Unsupported hotkey: " + std::string(text));
  const HotkeyCode code = make_hotkey_code(parsed.modifiers, parsed.key);
  // A second change during the same press overwrites the first, so the last one wins.
  if (state.hotkey_held.load()) {
    // A press and its release stay on one hotkey.
    state.pending_hotkey.store(code);
    diagnostics::log_info("Hotkey",
                          "Recording is active; hotkey change deferred until the current hotkey is "
                          "released");
    return {};
  }
  state.current_hotkey.store(code);
  // Drops an older waiting change, which would otherwise replace this hotkey at the next release.
  state.pending_hotkey.store(kNoHotkey);
  state.held_modifier_mask.store(0);
  state.hotkey_held.store(false);
  state.swallow_key_up.store(false);
  return {};
}

void apply_deferred_hotkey(HotkeyHookState& state) {
  // The exchange empties the slot as it reads it, so a change is applied once.
  const HotkeyCode code = state.pending_hotkey.exchange(kNoHotkey);
  if (code == kNoHotkey) return;
  state.current_hotkey.store(code);
  state.held_modifier_mask.store(0);
  state.swallow_key_up.store(false);
  diagnostics::log_info("Hotkey", "Deferred hotkey change applied after the recording ended");
}

}  // namespace kelo::dictation
