/*
 * Binds the keyboard hook's two reports to the session handlers that spawn tasks, keeping session
 * work off the hook's thread.
 */
#include "dictation/session/session_entry.h"

#include "dictation/session/hotkey_session.h"
#include "dictation/session/session_ending.h"

namespace kelo::dictation {

SessionEntryPoints session_entry_points() {
  SessionEntryPoints entry;
  entry.hotkey_event = [](core::AppHandle& app, bool pressed) { on_hotkey_event(app, pressed); };
  entry.escape_pressed = [](core::AppHandle& app) { on_escape_pressed(app); };
  return entry;
}

}  // namespace kelo::dictation
