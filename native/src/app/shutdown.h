// What the exit does to the local engines once the event loop has ended.
#pragma once

#include "core/app_handle.h"

namespace kelo::app {

// Marks the engines as going away (a Parakeet start in progress gives up at its next check, the
// watchdogs stop restoring), stops the Parakeet server, and stops the resident Whisper server as a
// blocking job: a Whisper start in progress holds its lifecycle lock until it is done, so the exit
// must not wait for it. The caller's grace period bounds that job; the server child dies with Kelo
// in any case.
void stop_local_engines(core::AppHandle& app);

}  // namespace kelo::app
