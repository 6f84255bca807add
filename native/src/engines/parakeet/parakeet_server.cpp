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
      fingerprint += "|-";
      continue;
    }
    fingerprint += "|" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                   std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                   std::to_string(info.st_mtim.tv_nsec);
  }
  return fingerprint;
}

// Starts the watchdog when its slot is empty; returns the stop flag of the one in the slot.
std::shared_ptr<std::atomic<bool>> ensure_watchdog(const std::shared_ptr<EngineState>& state,
                                                   const ParakeetEngineConfig& config) {
  auto slot = lock_parakeet_watchdog_slot(*state);
  if (!slot->has_value()) {
    EngineWatchdog created;
    auto thread = util::spawn_named_thread(
        "parakeet-watchdog",
        [weak = std::weak_ptr<EngineState>(state), stop = created.stop, config](std::stop_token) {
          run_parakeet_watchdog(weak, stop, config);
        });
    if (thread) {
      created.thread.emplace(std::move(*thread));
    } else {
      diagnostics::log_warn("Sidecar",
                            "Could not spawn the Parakeet watchdog thread (" + thread.error() +
                                "); background auto-restart is disabled for this session");
    }
    *slot = std::move(created);
  }
  return (*slot)->stop;
}

util::Status check_model_files(const fs::path& folder, const ParakeetEngineConfig& config) {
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

// Takes the record out of the slot; under the lifecycle lock.
std::optional<ParakeetServer> take_record(EngineState& state) {
  auto slot = lock_parakeet_server_slot(state);
  std::optional<ParakeetServer> record = std::move(*slot);
  slot->reset();
  return record;
}

// Ends early (false) when the stop flag is set.
bool sleep_ticks(unsigned ticks, const std::atomic<bool>& stop, std::chrono::milliseconds tick) {
  for (unsigned i = 0; i < ticks; ++i) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(tick);
  }
  return true;
}

// ensure_parakeet_server_locked without the note of its outcome.
util::Status start_or_reuse_parakeet_server(const std::shared_ptr<EngineState>& state_ptr,
                                            const ParakeetEngineConfig& config,
                                            std::shared_ptr<std::atomic<bool>> watchdog_stop) {
  EngineState& state = *state_ptr;
  if (state.gpu_runtime_changes.load() > 0)
    return util::fail(std::string(kGpuRuntimeChangeHoldText));
  if (!watchdog_stop) watchdog_stop = ensure_watchdog(state_ptr, config);
  const std::function<bool()> abort = [watchdog_stop, &state] {
    return watchdog_stop->load() || state.shutting_down.load();
  };

  auto chosen = choose_parakeet_server_program(config);
  if (!chosen) return util::fail(chosen.error());
  fs::path program = *chosen;
  std::string provider = sherpa_provider_for_executable(program);
  std::string gpu_fingerprint;
  if (provider == "cpu") {
    state.parakeet_failed_gpu_build.clear();
  } else {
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
  const fs::path short_program = short_path_or_unchanged(program);

  auto local = config.folders.local_data_dir();
  if (!local) return util::fail("Failed to get app local data dir: " + local.error());
  const fs::path model_folder = parakeet_model_dir(*local);
  if (auto checked = check_model_files(model_folder, config); !checked) return checked;
  std::vector<fs::path> model;
  for (const auto& file : config.model_files) {
    model.push_back(short_path_or_unchanged(model_folder / file.label));
  }
  const fs::path log_file = *local / kParakeetServerLog;
  const std::vector<std::string> arguments =
      parakeet_server_arguments(model, parakeet_thread_count(), log_file);

  // Reuse test.
  std::optional<ParakeetServer> old;
  {
    auto slot = lock_parakeet_server_slot(state);
    if (slot->has_value()) {
      auto exited = (*slot)->process.child.try_wait();
      if (!exited) {
        diagnostics::log_warn(
            "Sidecar", "Could not inspect Parakeet server (" + exited.error() + "); restarting");
      } else if (exited->has_value()) {
        diagnostics::log_warn("Sidecar", "Parakeet server exited unexpectedly (" +
                                             exit_status_text(**exited) + "); restarting");
      } else if ((*slot)->provider == provider && (*slot)->executable == short_program) {
        return {};
      }
      old = std::move(*slot);
      slot->reset();
    }
  }
  if (old) {
    state.parakeet_port.exchange(0);
    shutdown_parakeet_server(std::move(*old));
    old.reset();
  }

  diagnostics::log_info("Sidecar", "Starting Parakeet WebSocket server (" + provider + ")");
  // Only now: the log file of a server that is being reused stays (on Linux the delete would
  // succeed while that server writes it).
  std::error_code ignored;
  fs::remove(log_file, ignored);

  auto server = spawn_parakeet_server(short_program, provider, arguments, abort, config);
  if (!server) {
    if (provider == "cpu") return util::fail(server.error());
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
    state.parakeet_failed_gpu_build = gpu_fingerprint;
  }

  // Publish: the port first, then the record.
  const std::uint16_t port = server->port;
  const std::string started_provider = server->provider;
  state.parakeet_port.exchange(port);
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

util::Status ensure_parakeet_server_locked(const std::shared_ptr<EngineState>& state,
                                           const ParakeetEngineConfig& config,
                                           std::shared_ptr<std::atomic<bool>> watchdog_stop) {
  auto started = start_or_reuse_parakeet_server(state, config, watchdog_stop);
  if (started) {
    state->parakeet_start_failure.clear();
  } else if (started.error() != kGpuRuntimeChangeHoldText && !state->shutting_down.load() &&
             !(watchdog_stop && watchdog_stop->load())) {
    state->parakeet_start_failure.note(started.error());
  }
  return started;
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
  auto lifecycle = lock_named_mutex(state.parakeet_lifecycle, "Parakeet lifecycle");
  std::optional<ParakeetServer> record = take_record(state);
  state.parakeet_port.exchange(0);
  if (record) {
    diagnostics::log_info("Sidecar", "Stopping background Parakeet server");
    shutdown_parakeet_server(std::move(*record));
  }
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
  return std::make_pair((*slot)->provider, (*slot)->port);
}

void sync_parakeet_server_with_settings(core::AppHandle& handle, const settings::Settings& settings,
                                        const ParakeetEngineConfig& config) {
  const auto state = handle.try_state<EngineState>();
  // New settings, a new start: what kept the last one from starting may be gone now.
  if (state) state->parakeet_start_failure.clear();
  if (!selects_local_parakeet(settings)) {
    stop_parakeet_server(handle);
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
    if (current && !selects_local_parakeet(*current)) return;
    started = ensure_parakeet_server_locked(state, config);
  }
  if (!started)
    diagnostics::log_error("Sidecar", "Failed to start Parakeet server: " + started.error());
}

void restore_parakeet_server(const std::shared_ptr<EngineState>& state,
                             const ParakeetEngineConfig& config,
                             std::shared_ptr<std::atomic<bool>> watchdog_stop) {
  auto lifecycle = lock_named_mutex(state->parakeet_lifecycle, "Parakeet lifecycle");
  auto settings = config.load_settings ? config.load_settings()
                                       : util::Result<settings::Settings>(util::fail(""));
  if (settings && selects_local_parakeet(*settings)) {
    if (auto restored = ensure_parakeet_server_locked(state, config, std::move(watchdog_stop));
        !restored) {
      diagnostics::log_warn("Sidecar",
                            "Parakeet watchdog could not restore the server: " + restored.error());
    }
    return;
  }
  if (auto record = take_record(*state)) {
    state->parakeet_port.exchange(0);
    shutdown_parakeet_server(std::move(*record));
  }
}

void run_parakeet_watchdog(std::weak_ptr<EngineState> weak_state,
                           std::shared_ptr<std::atomic<bool>> stop,
                           const ParakeetEngineConfig& config) {
  const unsigned initial = std::max(1U, config.watchdog_backoff_initial_ticks);
  const unsigned ceiling = std::max(initial, config.watchdog_backoff_max_ticks);
  unsigned backoff = initial;
  enum class Look { None, Unknown, Exited, Running };
  while (!stop->load()) {
    auto state = weak_state.lock();
    if (!state || state->shutting_down.load()) return;  // the program is going away
    Look look = Look::None;
    std::string status;
    {
      auto slot = lock_parakeet_server_slot(*state);
      if (slot->has_value()) {
        auto exited = (*slot)->process.child.try_wait();
        if (!exited) {
          look = Look::Unknown;
          diagnostics::log_warn(
              "Sidecar", "Could not inspect Parakeet server (" + exited.error() + "); restarting");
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
    if (look == Look::Exited || look == Look::Unknown) {
      diagnostics::log_warn("Sidecar", "Parakeet server exited unexpectedly (" +
                                           (look == Look::Exited ? status : "status unavailable") +
                                           "); restarting");
      restore_parakeet_server(state, config, stop);
      state.reset();
      std::this_thread::sleep_for(config.watchdog_tick);
      backoff = initial;
      continue;
    }
    restore_parakeet_server(state, config, stop);
    state.reset();
    if (!sleep_ticks(backoff, *stop, config.watchdog_tick)) return;
    backoff = std::min(backoff * 2, ceiling);
  }
}

}  // namespace kelo::engines
