#include "dictation/session/session_entry.h"

#include "diagnostics/logger.h"

namespace kelo::dictation {

SessionEntryPoints session_entry_points() {
  SessionEntryPoints entry;
  entry.hotkey_event = [](core::AppHandle&, bool pressed) {
    diagnostics::log_info("Hotkey", pressed ? "Hotkey pressed; no recording session to start"
                                            : "Hotkey released; no recording session to stop");
  };
  entry.escape_pressed = [](core::AppHandle&) {
    diagnostics::log_info("Hotkey", "Escape pressed; no recording session to cancel");
  };
  return entry;
}

}  // namespace kelo::dictation
