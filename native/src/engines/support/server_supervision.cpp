#include "engines/support/server_supervision.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "diagnostics/logger.h"
#include "util/named_thread.h"

namespace kelo::engines {

namespace {

// Ends early (false) when the stop flag is set.
bool sleep_ticks(unsigned ticks, const std::atomic<bool>& stop, std::chrono::milliseconds tick) {
  for (unsigned i = 0; i < ticks; ++i) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(tick);
  }
  return true;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

void note_start_outcome(util::Guarded<std::string>& start_error, const util::Status& outcome) {
  // Held back is not "cannot start": the GPU runtime change starts the engine itself once done.
  if (!outcome && outcome.error() == kGpuRuntimeChangeHoldText) return;
  auto error = lock_named(start_error);
  if (outcome) {
    error->clear();
  } else {
    *error = outcome.error();
  }
}

std::shared_ptr<std::atomic<bool>> start_watchdog_once(
    const std::shared_ptr<const SupervisedEngine>& engine,
    const std::shared_ptr<EngineState>& state) {
  auto slot = lock_named((*state).*(engine->watchdog));
  if (!slot->has_value()) {
    EngineWatchdog created;
    auto thread = util::spawn_named_thread(
        lower_ascii(engine->name) + "-watchdog",
        [engine, weak = std::weak_ptr<EngineState>(state), stop = created.stop](std::stop_token) {
          run_server_watchdog(*engine, weak, stop);
        });
    if (thread) {
      created.thread.emplace(std::move(*thread));
    } else {
      diagnostics::log_warn(
          "Sidecar", "Could not spawn the " + engine->name + " watchdog thread (" + thread.error() +
                         "); background auto-restart is disabled for this session");
    }
    *slot = std::move(created);
  }
  return (*slot)->stop;
}

void run_server_watchdog(const SupervisedEngine& engine, std::weak_ptr<EngineState> weak_state,
                         std::shared_ptr<std::atomic<bool>> stop) {
  const unsigned initial = std::max(1U, engine.backoff_initial_ticks);
  const unsigned ceiling = std::max(initial, engine.backoff_max_ticks);
  unsigned backoff = initial;
  using Kind = ServerLook::Kind;
  while (!stop->load()) {
    auto state = weak_state.lock();
    // The program is going away: nothing may be started any more.
    if (!state || state->shutting_down.load()) return;
    const ServerLook look = engine.look(*state);
    if (look.kind == Kind::Running) {
      state.reset();
      std::this_thread::sleep_for(engine.tick);
      backoff = initial;
      continue;
    }
    if (look.kind != Kind::Empty) {
      if (look.kind == Kind::Unreadable) {
        diagnostics::log_warn("Sidecar", "Could not inspect " + engine.name + " server (" +
                                             look.detail + "); restarting");
      }
      diagnostics::log_warn("Sidecar",
                            engine.crash_subject + " exited unexpectedly (" +
                                (look.kind == Kind::Exited ? look.detail : "status unavailable") +
                                "); restarting");
      restore_server(engine, state, stop);
      state.reset();
      std::this_thread::sleep_for(engine.tick);
      backoff = initial;
      continue;
    }
    restore_server(engine, state, stop);
    state.reset();
    if (!sleep_ticks(backoff, *stop, engine.tick)) return;
    backoff = std::min(backoff * 2, ceiling);
  }
}

void restore_server(const SupervisedEngine& engine, const std::shared_ptr<EngineState>& state,
                    const std::shared_ptr<std::atomic<bool>>& stop) {
  auto lifecycle = lock_named_mutex((*state).*(engine.lifecycle), engine.lifecycle_name());
  auto settings = engine.load_settings ? engine.load_settings()
                                       : util::Result<settings::Settings>(util::fail(""));
  if (!settings || !engine.selects(*settings)) {
    // The look that asked for this restore came before the lifecycle lock, so a start it waited
    // behind may have published a live server since: taking that one out is the settings
    // switch's stop, with its line. An empty slot or a dead server goes without one.
    if (engine.look(*state).kind == ServerLook::Kind::Running) {
      engine.stop_locked(*state);
    } else {
      engine.release(*state);
    }
    note_start_outcome((*state).*(engine.start_error), {});
    return;
  }
  // The watchdog has reported the crash that brought it here; out of the slot, the dead record is
  // not found and reported again by the start.
  engine.release_dead(*state);
  auto started = engine.start(state, *settings, stop);
  if (started && *started) return;
  if (started) {
    diagnostics::log_warn(
        "Sidecar", engine.name + " watchdog could not restore the server: " + started->error());
  }
  // A dead server that could not be replaced (its model is gone, say) must not read as running,
  // nor be found dead again at every tick: the slot is emptied and the back-off takes over. After
  // a start that succeeded the record stays, even should its child have died since: the next look
  // reports that crash and restarts it.
  engine.release_dead(*state);
}

void stop_unless_selected(const SupervisedEngine& engine, EngineState& state) {
  auto lifecycle = lock_named_mutex(state.*(engine.lifecycle), engine.lifecycle_name());
  // Unreadable settings leave the caller's choice (stop) in force.
  if (engine.load_settings) {
    if (auto current = engine.load_settings(); current && engine.selects(*current)) return;
  }
  engine.stop_locked(state);
}

}  // namespace kelo::engines
