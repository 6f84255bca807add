#include "engines/whisper/whisper_supervision.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "diagnostics/logger.h"
#include "engines/support/child_support.h"
#include "engines/support/engine_locks.h"
#include "engines/support/model_verification.h"
#include "engines/support/server_supervision.h"
#include "engines/whisper/resident_whisper.h"
#include "engines/whisper/whisper_models.h"
#include "engines/whisper/whisper_paths.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

bool selects_local_whisper(const settings::Settings& settings) {
  return settings.transcription_mode == "local" && settings.local_engine == "whisper";
}

std::shared_ptr<const SupervisedEngine> whisper_supervision(const WhisperEngineConfig& config) {
  auto engine = std::make_shared<SupervisedEngine>();
  engine->name = "Whisper";
  engine->crash_subject = "Resident Whisper server";
  bind_engine_fields(*engine, EngineFields<ResidentWhisperServer>{
                                  &EngineState::whisper_server, &EngineState::whisper_port,
                                  &EngineState::whisper_lifecycle, &EngineState::whisper_watchdog,
                                  &EngineState::whisper_start_error});
  engine->stop_locked = [](EngineState& state) { stop_resident_whisper_server_locked(state); };
  engine->load_settings = config.load_settings;
  engine->selects = &selects_local_whisper;
  // Only the type of the model file is tested here; the start checks its size and digest.
  engine->start = [config](const std::shared_ptr<EngineState>& state,
                           const settings::Settings& settings,
                           const std::shared_ptr<std::atomic<bool>>&) {
    const std::string& model = settings.model_name;
    auto local = config.folders.local_data_dir();
    std::error_code ec;
    const bool startable =
        local && fs::is_regular_file(models_dir(*local) / whisper_model_file_name(model), ec) &&
        locate_whisper_server_executable(config).ok();
    if (!startable) {
      // A server program with no model to load (removed since): health and the engine chip say
      // why nothing runs. Without the program the one-shot runner serves, and that is no fault.
      if (local && locate_whisper_server_executable(config)) {
        if (auto complete = complete_whisper_model_path(config, model); !complete) {
          note_start_outcome(state->whisper_start_error, util::fail(complete.error()));
        }
      }
      return std::optional<util::Status>();
    }
    return std::optional<util::Status>(ensure_resident_whisper_server(*state, model, config));
  };
  engine->tick = config.watchdog_tick;
  engine->backoff_initial_ticks = config.watchdog_backoff_initial_ticks;
  engine->backoff_max_ticks = config.watchdog_backoff_max_ticks;
  return engine;
}

}  // namespace

void restore_whisper_server(const std::shared_ptr<EngineState>& state,
                            const WhisperEngineConfig& config) {
  restore_server(*whisper_supervision(config), state);
}

void prewarm_resident_whisper_server(std::shared_ptr<EngineState> state, std::string model_name,
                                     const WhisperEngineConfig& config) {
  if (!locate_whisper_server_executable(config)) {
    // No server program: verify the model in the background so the one-shot run finds it checked.
    auto spec = lookup_whisper_model(model_name, config.models);
    // A name outside the table (a stale setting) fails here with the lookup's own text.
    auto complete = complete_whisper_model_path(config, model_name);
    // Without the one-shot program, or without the model, Whisper cannot run at all.
    if (state) {
      util::Status runnable;
      if (auto sidecar = locate_whisper_sidecar(config); !sidecar) {
        runnable = util::fail(sidecar.error());
      } else if (!complete) {
        runnable = util::fail(complete.error());
      }
      note_start_outcome(state->whisper_start_error, runnable);
    }
    if (!spec || !complete) return;
    const fs::path path = *complete;
    auto thread = util::spawn_named_thread(
        "kelo-model-prewarm", [label = spec->file_name, path, sha = spec->sha256](std::stop_token) {
          run_model_prewarm_verification(label, path, sha);
        });
    if (thread) thread->detach();
    return;
  }
  util::Status result;
  if (!state) {
    result = util::fail("Application state is not initialized");
  } else {
    auto lifecycle = lock_named_mutex(state->whisper_lifecycle, "Whisper lifecycle");
    (void)start_watchdog_once(whisper_supervision(config), state);
    // The settings may have moved on since this pre-warm was queued (a switch to cloud or to the
    // other engine, another model): start only what they ask for now. Unreadable settings leave
    // the caller's choice in force.
    bool wanted = true;
    if (config.load_settings) {
      if (auto current = config.load_settings(); current) {
        wanted = selects_local_whisper(*current);
        model_name = current->model_name;
      }
    }
    if (wanted) result = ensure_resident_whisper_server(*state, model_name, config);
  }
  if (!result) {
    diagnostics::log_warn("Sidecar", "Could not prewarm resident Whisper server for '" +
                                         model_name + "': " + result.error());
  }
}

void sync_whisper_server_with_settings(core::AppHandle& handle, const settings::Settings& settings,
                                       const WhisperEngineConfig& config) {
  // New settings, a new start: what kept the last one from starting may be gone now.
  if (auto state = handle.try_state<EngineState>())
    note_start_outcome(state->whisper_start_error, {});
  if (!selects_local_whisper(settings)) {
    if (auto state = handle.try_state<EngineState>()) {
      stop_unless_selected(*whisper_supervision(config), *state);
    }
    return;
  }
  // Detached: nobody waits for the pre-warm; it owns copies of what it needs.
  (void)handle.runtime().spawn(
      "Whisper pre-warm", [state = handle.try_state<EngineState>(), model = settings.model_name,
                           config] { prewarm_resident_whisper_server(state, model, config); });
}

}  // namespace kelo::engines
