// AppState: the one managed state. Everything that outlives a call but is not a setting. Created
// once at setup, never replaced. It is made of the parts each layer owns, so a layer takes its own
// part (`engines::EngineState`, `dictation::SessionState`, `artifacts::ArtifactState`) from the
// handle without knowing the whole.
#pragma once

#include <memory>

#include "artifacts/artifact_state.h"
#include "core/app_handle.h"
#include "dictation/session/session_state.h"
#include "engines/support/engine_state.h"

namespace kelo::app {

struct AppState : dictation::SessionState, engines::EngineState, artifacts::ArtifactState {
  explicit AppState(bool toggle_enabled) : dictation::SessionState(toggle_enabled) {
    // The engines cancel work of a superseded dictation; they read the pipeline's counter.
    current_session_generation = [this] { return session_generation.load(); };
  }
};

// Registers the state and each of its parts, all sharing one lifetime.
inline void manage_app_state(core::AppHandle& app, std::shared_ptr<AppState> state) {
  app.manage<dictation::SessionState>(state);
  app.manage<engines::EngineState>(state);
  app.manage<artifacts::ArtifactState>(state);
  app.manage<AppState>(std::move(state));
}

}  // namespace kelo::app
