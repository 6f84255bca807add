// The spine of a dictation: every press and release of the hotkey becomes one task that starts,
// latches, stops or discards the recording session. A press while idle claims the session, numbers
// it, captures the typing target and the keyboard layout, starts the recorder, shows the overlay
// and, with live preview on, the live worker of the engine in use.
#pragma once

#include <string>

#include "core/app_handle.h"
#include "dictation/session/session_records.h"
#include "util/guarded.h"

namespace kelo::dictation {

// The hook's hotkey callback: spawns handle_hotkey_event as a task and returns at once.
void on_hotkey_event(core::AppHandle& app, bool pressed);

// One press (true) or release (false); blocking on its task, reports through log, events, overlay.
void handle_hotkey_event(core::AppHandle& app, bool pressed);

// Empties a context mirror; true (and WARN "Session" "{name} mutex was poisoned; mirror reset")
// when its lock had been left poisoned.
bool reset_context_mirror(const std::string& label, const std::string& name,
                          util::Guarded<std::string>& mirror);
bool reset_context_mirror(const std::string& label, const std::string& name,
                          util::Guarded<LiveTextState>& mirror);

}  // namespace kelo::dictation
