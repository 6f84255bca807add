// What the first dictation of a process would otherwise pay for on its way from the release to
// the text: loading the voice-activity model (a few hundred milliseconds; until it is loaded the
// recorder cannot judge a recording while capturing it), the keyboard output's X connection and
// keyboard map, the normaliser's tables, in cloud mode the shared HTTP client and the random
// source of its multipart uploads, and the overlay's first drawing (where the desktop would show
// its window before its page painted). Start-up runs it once the hotkey is ready.
#pragma once

#include "core/app_handle.h"
#include "settings/settings.h"

namespace kelo::dictation {

// Starts the job "Dictation warm-up" on the blocking pool and returns at once. The job logs INFO
// "VAD" "Voice-activity model loaded in {ms} ms", or WARN "VAD" "Voice-activity model is
// unavailable; recordings are transcribed without the gate: {e}".
void start_dictation_warm_up(core::AppHandle& app, const settings::Settings& settings);

}  // namespace kelo::dictation
