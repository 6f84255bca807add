/*
 * Stops the local speech engines at exit, raising the shared flag first and leaving the Whisper
 * stop to the runtime.
 */
#include "app/shutdown.h"

#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_state.h"
#include "engines/whisper/resident_whisper.h"

namespace kelo::app {

void stop_local_engines(core::AppHandle& app) {
  const auto state = app.try_state<engines::EngineState>();
  if (!state) return;  // start-up never got as far as the engines
  // Set before either stop, so that no watchdog brings a stopped server back.
  state->shutting_down.store(true);
  engines::stop_parakeet_server(*state);
  (void)app.runtime().spawn_blocking("Whisper stop",
                                     [state] { engines::stop_resident_whisper_server(*state); });
}

}  // namespace kelo::app
