/*
 * Owns the life of the background Parakeet server: choosing the program, checking the model,
 * reusing or replacing the running process, and falling back from the GPU build to the CPU build.
 * Starts and stops are serialised by the lifecycle lock, while the record of the running server
 * sits in a slot with its own lock, held briefly so that status queries do not wait for a start.
 * The port is published separately, and 0 means that no server can be used. Dictations, saved
 * settings and the watchdog all reach the same locked start, which also records its outcome for
 * the interface to show.
 */
#include "engines/parakeet/parakeet_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "diagnostics/logger.h"
#include "engines/parakeet/parakeet_server_start.h"
#include "engines/support/child_support.h"
#include "engines/support/engine_locks.h"
#include "engines/support/model_verification.h"
#include "engines/support/server_records.h"
#include "engines/support/server_supervision.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

// Identifies an installed GPU build: its path and the identity and age of its program and runtime
// libraries, so a reinstall (or a change of the acceleration folder) forgets an earlier failure.
std::string gpu_build_fingerprint(const fs::path& program) {
  std::string fingerprint = program.string();
  const fs::path folder = program.parent_path();
  for (const fs::path& file :
       {program, folder / kOnnxRuntimeLibrary, folder / kOnnxRuntimeCudaLibrary}) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
      // A file that cannot be read still leaves a mark, so a library that appears later changes
      // the fingerprint. A build without either library ends in "|-|-".
      fingerprint += "|-";
      continue;
    }
    fingerprint += "|" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                   std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                   std::to_string(info.st_mtim.tv_nsec);
  }
  return fingerprint;
}

util::Status check_model_files(const fs::path& folder, const ParakeetEngineConfig& config) {
  // All files are checked for presence and size before the first checksum, so a missing last file
  // is reported without first verifying the large ones.
  for (const auto& file : config.model_files) {
    const fs::path path = folder / file.label;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return util::fail("Parakeet model file '" + path.string() +
                        "' is missing. Please redownload the model.");
    }
    if (info.st_size == 0) {
      return util::fail("Parakeet model file '" + path.string() +
                        "' is empty. Please redownload the model.");
    }
  }
  for (const auto& file : config.model_files) {
    if (auto verified = verify_model_file_cached(file.label, folder / file.label, file.sha256);
        !verified) {
      return util::fail(verified.error());
    }
  }
  return {};
}

// Port 0, the record out of its slot and shut down. Under the lifecycle lock.
void stop_locked(EngineState& state) {
  std::optional<ParakeetServer> record;
  {
    auto slot = lock_parakeet_server_slot(state);
    record = std::move(*slot);
    // Moving out of an optional leaves it engaged with a moved-from record, so the reset is what
    // makes the slot read as empty.
    slot->reset();
  }
  // Withdrawn before the shutdown, so a transcription that reads the port from now on fails at
  // once instead of connecting to a server that is about to end.
  state.parakeet_port.exchange(0);
  note_start_outcome(state.parakeet_start_error, {});
  if (record) {
    diagnostics::log_info("Sidecar", "Stopping background Parakeet server");
    shutdown_parakeet_server(std::move(*record));
  }
}

std::shared_ptr<const SupervisedEngine> parakeet_supervision(const ParakeetEngineConfig& config) {
  auto engine = std::make_shared<SupervisedEngine>();
  engine->name = "Parakeet";
  engine->crash_subject = "Parakeet server";
  bind_engine_fields(*engine, EngineFields<ParakeetServer>{
                                  &EngineState::parakeet_server, &EngineState::parakeet_port,
                                  &EngineState::parakeet_lifecycle, &EngineState::parakeet_watchdog,
                                  &EngineState::parakeet_start_error});
  engine->stop_locked = &stop_locked;
  engine->load_settings = config.load_settings;
  engine->selects = &selects_local_parakeet;
  // Captures the configuration by value, because the watchdog may call this long after the
  // caller's reference is gone. It calls the locked variant, so the lifecycle lock must be held by
  // then.
  engine->start = [config](const std::shared_ptr<EngineState>& state, const settings::Settings&,
                           const std::shared_ptr<std::atomic<bool>>& stop) {
    return std::optional<util::Status>(ensure_parakeet_server_locked(state, config, stop));
  };
  engine->tick = config.watchdog_tick;
  engine->backoff_initial_ticks = config.watchdog_backoff_initial_ticks;
  engine->backoff_max_ticks = config.watchdog_backoff_max_ticks;
  return engine;
}

// Expects the lifecycle lock to be held. It settles the program, provider and model first, then
// compares them with the running server, and replaces that server just when they differ or it has
// ended. A null `watchdog_stop` means that the call did not come from the watchdog, whose restore
// passes its own flag.
util::Status start_or_reuse(const std::shared_ptr<EngineState>& state_ptr,
                            const ParakeetEngineConfig& config,
                            std::shared_ptr<std::atomic<bool>> watchdog_stop) {
  EngineState& state = *state_ptr;
  // Once Kelo quits, a start that waited behind the exit's stop forks nothing.
  if (state.shutting_down.load()) return util::fail(std::string(kParakeetStartAbortedText));
  if (state.gpu_runtime_changes.load() > 0)
    return util::fail(std::string(kGpuRuntimeChangeHoldText));
  if (!watchdog_stop) watchdog_stop = start_watchdog_once(parakeet_supervision(config), state_ptr);
  // Lets a start in progress be given up when the watchdog is told to stop or Kelo quits. The flag
  // is shared by copy but the state is held by reference, so this function must not outlive the
  // state.
  const std::function<bool()> abort = [watchdog_stop, &state] {
    return watchdog_stop->load() || state.shutting_down.load();
  };

  auto chosen = choose_parakeet_server_program(config);
  if (!chosen) return util::fail(chosen.error());
  fs::path program = *chosen;
  std::string provider = sherpa_provider_for_executable(program);
  std::string gpu_fingerprint;
  if (provider == "cpu") {
    // With the CPU build chosen there is no GPU failure to remember, so a GPU build that is chosen
    // again later gets a new try.
    state.parakeet_failed_gpu_build.clear();
  } else {
    // Taken before the start, so a failure is recorded against the files as they were when this
    // attempt began.
    gpu_fingerprint = gpu_build_fingerprint(program);
    if (state.parakeet_failed_gpu_build == gpu_fingerprint) {
      // This build failed and the CPU build took over: keep to the CPU build instead of paying for
      // the failing GPU start again on every dictation.
      auto cpu = locate_sherpa_server_executable(config);
      if (!cpu) return util::fail(cpu.error());
      program = *cpu;
      provider = "cpu";
    } else {
      state.parakeet_failed_gpu_build.clear();
    }
  }
  // The reuse test below compares this form of the path with the running record's executable, so
  // both must be shortened in the same way.
  const fs::path short_program = short_path_or_unchanged(program);

  auto local = config.folders.local_data_dir();
  if (!local) return util::fail("Failed to get app local data dir: " + local.error());
  const fs::path model_folder = parakeet_model_dir(*local);
  // Runs before the reuse test, so a missing or damaged model file is reported even while a server
  // is still running.
  if (auto checked = check_model_files(model_folder, config); !checked) return checked;
  std::vector<fs::path> model;
  // Keeps the order of the configured list, which is encoder, decoder, joiner and tokens, since
  // the arguments are built from this plain list of paths without labels.
  for (const auto& file : config.model_files) {
    model.push_back(short_path_or_unchanged(model_folder / file.label));
  }
  const fs::path log_file = *local / kParakeetServerLog;
  const std::vector<std::string> arguments = parakeet_server_arguments(
      model, parakeet_thread_count(), log_file, config.max_utterance_secs);

  // Reuse test.
  std::optional<ParakeetServer> old;
  {
    auto slot = lock_parakeet_server_slot(state);
    if (slot->has_value()) {
      // Three outcomes: an error means that the process could not be inspected, a value means that
      // it has exited, and an empty result means that it still runs. The first two lead to a
      // restart.
      auto exited = (*slot)->process.child.try_wait();
      if (!exited) {
        diagnostics::log_warn(
            "Sidecar", "Could not inspect Parakeet server (" + exited.error() + "); restarting");
      } else if (exited->has_value()) {
        diagnostics::log_warn("Sidecar", "Parakeet server exited unexpectedly (" +
                                             exit_status_text(**exited) + "); restarting");
      } else if ((*slot)->provider == provider && (*slot)->executable == short_program) {
        // After a fallback the remembered GPU failure has already turned the wanted provider into
        // "cpu", so the running CPU server matches here. Without that memory each call would ask
        // for the GPU build and replace a working server.
        return {};
      }
      old = std::move(*slot);
      slot->reset();
    }
  }
  // The old server is shut down outside the slot lock, so a status query sees an empty slot at
  // once instead of waiting for the process to end. It also ends before the new one starts, so the
  // two do not hold the model in memory together.
  if (old) {
    state.parakeet_port.exchange(0);
    shutdown_parakeet_server(std::move(*old));
    old.reset();
  }

  diagnostics::log_info("Sidecar", "Starting Parakeet WebSocket server (" + provider + ")");
  // Only now: the log file of a server that is being reused stays (on Linux the delete would
  // succeed while that server writes it).
  std::error_code ignored;
  // A log that does not exist is the normal case on a first start, so the result is ignored.
  fs::remove(log_file, ignored);

  auto server = spawn_parakeet_server(short_program, provider, arguments, abort, config);
  if (!server) {
    if (provider == "cpu") return util::fail(server.error());
    // Copied because `server` is assigned again by the CPU attempt, and both later messages still
    // need the first cause.
    const std::string gpu_error = server.error();
    diagnostics::log_warn("Sidecar", "GPU Parakeet server (" + provider + ") failed: " + gpu_error +
                                         ". Falling back to CPU.");
    auto cpu = locate_sherpa_server_executable(config);
    if (!cpu) {
      return util::fail("GPU start failed (" + gpu_error +
                        "); CPU sidecar is unavailable: " + cpu.error());
    }
    server = spawn_parakeet_server(short_path_or_unchanged(*cpu), "cpu", arguments, abort, config);
    if (!server) {
      return util::fail("GPU start failed (" + gpu_error +
                        "); CPU fallback also failed: " + server.error());
    }
    // Remembered just when the CPU build did start. If both fail, the next call tries the GPU
    // build again.
    state.parakeet_failed_gpu_build = gpu_fingerprint;
  }

  // Publish: the port first (taken back at once should the child end), then the record.
  const std::uint16_t port = server->port;
  // Copied for the log line below, because the record is moved into the slot before it is written.
  const std::string started_provider = server->provider;
  server->process.publish_port(state.parakeet_port, port);
  {
    auto slot = lock_parakeet_server_slot(state);
    if (slot->has_value()) {
      shutdown_parakeet_server(std::move(**slot));
      slot->reset();
    }
    *slot = std::move(*server);
  }
  diagnostics::log_info("Sidecar", "Parakeet WebSocket server is ready on port " +
                                       std::to_string(port) + " (" + started_provider + ")");
  return {};
}

}  // namespace

// Requires the lifecycle lock. Success and failure are both recorded, so a later successful start
// replaces the error of an earlier one.
util::Status ensure_parakeet_server_locked(const std::shared_ptr<EngineState>& state,
                                           const ParakeetEngineConfig& config,
                                           std::shared_ptr<std::atomic<bool>> watchdog_stop) {
  util::Status outcome = start_or_reuse(state, config, std::move(watchdog_stop));
  note_start_outcome(state->parakeet_start_error, outcome);
  return outcome;
}

util::Status ensure_parakeet_server(const std::shared_ptr<EngineState>& state,
                                    const ParakeetEngineConfig& config) {
  if (!state) return util::fail("Application state is not initialized");
  auto lifecycle = lock_named_mutex(state->parakeet_lifecycle, "Parakeet lifecycle");
  return ensure_parakeet_server_locked(state, config);
}

util::Status ensure_parakeet_server(core::AppHandle& handle, const ParakeetEngineConfig& config) {
  return ensure_parakeet_server(handle.try_state<EngineState>(), config);
}

void stop_parakeet_server(EngineState& state) {
  // Waits for a start in progress to finish, so the stop also catches a server that was being
  // started when it was called.
  auto lifecycle = lock_named_mutex(state.parakeet_lifecycle, "Parakeet lifecycle");
  stop_locked(state);
}

void stop_parakeet_server(core::AppHandle& handle) {
  if (auto state = handle.try_state<EngineState>()) stop_parakeet_server(*state);
}

std::optional<std::pair<std::string, std::uint16_t>> parakeet_server_status(
    core::AppHandle& handle) {
  auto state = handle.try_state<EngineState>();
  if (!state) return std::nullopt;
  auto slot = lock_parakeet_server_slot(*state);
  if (!slot->has_value()) return std::nullopt;
  // Both values are copied under one hold of the slot lock, so they describe the same server.
  return std::make_pair((*slot)->provider, (*slot)->port);
}

std::optional<std::string> parakeet_server_start_error(core::AppHandle& handle) {
  auto state = handle.try_state<EngineState>();
  if (!state) return std::nullopt;
  return stopped_with_error(state->parakeet_server, state->parakeet_start_error);
}

// Brings the server in line with newly saved settings, stopping it when the local Parakeet engine
// is no longer selected and starting or reusing it otherwise. Nothing is returned: a failed start
// goes to the log, and its text stays in the state for parakeet_server_start_error.
void sync_parakeet_server_with_settings(core::AppHandle& handle, const settings::Settings& settings,
                                        const ParakeetEngineConfig& config) {
  const auto state = handle.try_state<EngineState>();
  // New settings, a new start: what kept the last one from starting may be gone now.
  if (state) note_start_outcome(state->parakeet_start_error, {});
  if (!selects_local_parakeet(settings)) {
    if (state) stop_unless_selected(*parakeet_supervision(config), *state);
    return;
  }
  util::Status started;
  if (!state) {
    started = util::fail("Application state is not initialized");
  } else {
    auto lifecycle = lock_named_mutex(state->parakeet_lifecycle, "Parakeet lifecycle");
    // A sync that waited behind a later save must not start a server those settings no longer
    // want (the watchdog would keep it running).
    auto current = config.load_settings ? config.load_settings()
                                        : util::Result<settings::Settings>(util::fail(""));
    // When the settings cannot be read again, the ones passed in decide and the start goes on.
    if (current && !selects_local_parakeet(*current)) return;
    started = ensure_parakeet_server_locked(state, config);
  }
  if (!started)
    diagnostics::log_error("Sidecar", "Failed to start Parakeet server: " + started.error());
}

void restore_parakeet_server(const std::shared_ptr<EngineState>& state,
                             const ParakeetEngineConfig& config,
                             std::shared_ptr<std::atomic<bool>> watchdog_stop) {
  restore_server(*parakeet_supervision(config), state, watchdog_stop);
}

}  // namespace kelo::engines
