// What the keyboard hook's reports start in the recording session. Start-up registers hook
// callbacks that go through these, so the hook runs and holds the hotkey back from the focused
// window whatever the session offers.
#pragma once

#include <functional>

#include "core/app_handle.h"

namespace kelo::dictation {

struct SessionEntryPoints {
  // Hook thread: the hotkey went down (true) or up (false). Returns at once (work goes to a task).
  std::function<void(core::AppHandle& app, bool pressed)> hotkey_event;
  // Hook thread: Escape while a recording may be cancelled. Returns at once.
  std::function<void(core::AppHandle& app)> escape_pressed;
};

// The recording session's entry points: a press or release runs handle_hotkey_event, Escape runs
// cancel_recording_session_on_escape, each as a task of its own.
SessionEntryPoints session_entry_points();

}  // namespace kelo::dictation
