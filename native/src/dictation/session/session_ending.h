// How a recording session ends: stopped (the recording goes on to the final transcription) or
// cancelled (a tap too short, or Escape while recording: nothing is transcribed). Both claim the
// session through `is_recording`, so exactly one of them acts for a session.
#pragma once

#include "core/app_handle.h"
#include "dictation/session/session_records.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::dictation {

// Claims the stop, puts the overlay into "processing", stops the recorder and starts the
// finalizer as a task of its own. Blocking on its task.
void stop_recording_session(core::AppHandle& app);

// The end of a stop that came while the session's start was still starting its recorder: the
// start calls it once its recorder runs, with what the stop recorded. Stops the recorder and
// starts the finalizer.
void finish_stop_after_start(core::AppHandle& app, StartHandOff::Start stopped);

// Escape cancels the session `generation`: armed only while it is the current, recording one;
// disarmed only while no newer session has started (whose arming stands).
void arm_escape_for_session(core::AppHandle& app, std::uint64_t generation);
void disarm_escape_for_session(core::AppHandle& app, std::uint64_t generation);

// True when this call cancelled a recording session. Waits for the recorder thread to end. Like
// every ending, it ends live typing: a held Alt or Win its runs kept up goes down again for the
// user who still holds it.
bool cancel_recording_session(core::AppHandle& app);

// The hook's cancel callback: spawns cancel_recording_session_on_escape and returns at once.
void on_escape_pressed(core::AppHandle& app);
// Cancels the session and erases live-preview text already typed into the target; then ends live
// typing as the cancel above does.
void cancel_recording_session_on_escape(core::AppHandle& app);

// The settings on the blocking pool; a dead job gives "Settings load worker failed: {e}".
util::Result<settings::Settings> load_settings_async(core::AppHandle& app);

}  // namespace kelo::dictation
