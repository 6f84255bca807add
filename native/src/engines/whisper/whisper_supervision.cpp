#include "engines/whisper/whisper_supervision.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "diagnostics/logger.h"
#include "engines/support/child_support.h"
#include "engines/support/engine_locks.h"
#include "engines/support/model_verification.h"
#include "engines/whisper/resident_whisper.h"
#include "engines/whisper/whisper_models.h"
#include "engines/whisper/whisper_paths.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

bool selects_local_whisper(const settings::Settings& settings) {
  return settings.transcription_mode == "local" && settings.local_engine == "whisper";
}

// Takes the record out when its child has exited or cannot be inspected. Lifecycle lock held.
void clear_dead_record(EngineState& state) {
  std::optional<ResidentWhisperServer> dead;
  {
    auto slot = lock_whisper_server_slot(state);
    if (!slot->has_value()) return;
    auto exited = (*slot)->process.child.try_wait();
    if (exited.ok() && !exited->has_value()) return;
    dead = std::move(*slot);
    slot->reset();
  }
  state.whisper_port.exchange(0);
  shutdown_whisper_server(std::move(*dead));
}

// Ends early (false) when the stop flag is set.
bool sleep_ticks(unsigned ticks, const std::atomic<bool>& stop, std::chrono::milliseconds tick) {
  for (unsigned i = 0; i < ticks; ++i) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(tick);
  }
  return true;
}

}  // namespace

void restore_whisper_server(EngineState& state, const WhisperEngineConfig& config) {
  auto lifecycle = lock_named_mutex(state.whisper_lifecycle, "Whisper lifecycle");
  util::Result<settings::Settings> settings =
      config.load_settings ? config.load_settings()
                           : util::Result<settings::Settings>(util::fail(""));
  if (!settings || !selects_local_whisper(*settings)) {
    std::optional<ResidentWhisperServer> record;
    {
      auto slot = lock_whisper_server_slot(state);
      record = std::move(*slot);
      slot->reset();
    }
    if (record) {
      state.whisper_port.exchange(0);
      shutdown_whisper_server(std::move(*record));
    }
    return;
  }
  const std::string model = settings->model_name;
  auto local = config.folders.local_data_dir();
  std::error_code ec;
  const bool startable =
      local && fs::is_regular_file(models_dir(*local) / whisper_model_file_name(model), ec) &&
      locate_whisper_server_executable(config).ok();
  if (startable) {
    if (auto started = ensure_resident_whisper_server(state, model, config); !started) {
      diagnostics::log_warn("Sidecar",
                            "Whisper watchdog could not restore the server: " + started.error());
    }
  }
  clear_dead_record(state);
}

void run_whisper_watchdog(std::weak_ptr<EngineState> weak_state,
                          std::shared_ptr<std::atomic<bool>> stop,
                          const WhisperEngineConfig& config) {
  const unsigned initial = std::max(1U, config.watchdog_backoff_initial_ticks);
  const unsigned ceiling = std::max(initial, config.watchdog_backoff_max_ticks);
  unsigned backoff = initial;
  enum class Look { Empty, Unreadable, Exited, Running };
  while (!stop->load()) {
    auto state = weak_state.lock();
    if (!state) return;  // the program is going away
    Look look = Look::Empty;
    std::string status;
    {
      auto slot = lock_whisper_server_slot(*state);
      if (slot->has_value()) {
        auto exited = (*slot)->process.child.try_wait();
        if (!exited) {
          look = Look::Unreadable;
          diagnostics::log_warn(
              "Sidecar", "Could not inspect Whisper server (" + exited.error() + "); restarting");
        } else if (exited->has_value()) {
          look = Look::Exited;
          status = exit_status_text(**exited);
        } else {
          look = Look::Running;
        }
      }
    }
    if (look == Look::Running) {
      state.reset();
      std::this_thread::sleep_for(config.watchdog_tick);
      backoff = initial;
      continue;
    }
    if (look == Look::Exited || look == Look::Unreadable) {
      diagnostics::log_warn("Sidecar", "Resident Whisper server exited unexpectedly (" +
                                           (look == Look::Exited ? status : "status unavailable") +
                                           "); restarting");
      restore_whisper_server(*state, config);
      state.reset();
      std::this_thread::sleep_for(config.watchdog_tick);
      backoff = initial;
      continue;
    }
    restore_whisper_server(*state, config);
    state.reset();
    if (!sleep_ticks(backoff, *stop, config.watchdog_tick)) return;
    backoff = std::min(backoff * 2, ceiling);
  }
}

void prewarm_resident_whisper_server(std::shared_ptr<EngineState> state, std::string model_name,
                                     const WhisperEngineConfig& config) {
  if (!locate_whisper_server_executable(config)) {
    // No server program: verify the model in the background so the one-shot run finds it checked.
    auto spec = lookup_whisper_model(model_name, config.models);
    if (!spec) return;
    auto complete = complete_whisper_model_path(config, model_name);
    // Without the one-shot program, or without the model, Whisper cannot run at all.
    if (state) {
      if (auto sidecar = locate_whisper_sidecar(config); !sidecar) {
        state->whisper_start_failure.note(sidecar.error());
      } else if (!complete) {
        state->whisper_start_failure.note(complete.error());
      }
    }
    if (!complete) return;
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
    {
      auto watchdog = lock_whisper_watchdog_slot(*state);
      if (!watchdog->has_value()) {
        EngineWatchdog created;
        auto thread = util::spawn_named_thread(
            "whisper-watchdog",
            [weak = std::weak_ptr<EngineState>(state), stop = created.stop,
             config](std::stop_token) { run_whisper_watchdog(weak, stop, config); });
        if (thread) {
          created.thread.emplace(std::move(*thread));
        } else {
          diagnostics::log_warn("Sidecar",
                                "Could not spawn the Whisper watchdog thread (" + thread.error() +
                                    "); background auto-restart is disabled for this session");
        }
        *watchdog = std::move(created);
      }
    }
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
  if (auto state = handle.try_state<EngineState>()) state->whisper_start_failure.clear();
  if (!selects_local_whisper(settings)) {
    stop_resident_whisper_server(handle);
    return;
  }
  // Detached: nobody waits for the pre-warm; it owns copies of what it needs.
  (void)handle.runtime().spawn(
      "Whisper pre-warm", [state = handle.try_state<EngineState>(), model = settings.model_name,
                           config] { prewarm_resident_whisper_server(state, model, config); });
}

}  // namespace kelo::engines
