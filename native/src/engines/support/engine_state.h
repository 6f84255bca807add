// The engines' part of the managed state: one slot per resident server, each behind its own lock,
// the lifecycle locks that serialise start and stop, the published ports and the watchdog slots.
// Lifecycle lock first, then a slot lock; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engines/support/server_records.h"
#include "util/guarded.h"

namespace kelo::engines {

// The answer of a server start while a GPU runtime change holds starts back.
inline constexpr std::string_view kGpuRuntimeChangeHoldText =
    "Engine start held back while the GPU runtime is being installed or removed";

struct EngineState {
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;
  // The server records go before the ports they published (their pumps may clear them).
  ~EngineState() {
    parakeet_server.lock()->reset();
    whisper_server.lock()->reset();
  }

  util::Guarded<std::optional<ParakeetServer>> parakeet_server{"Parakeet server"};
  util::Guarded<std::optional<EngineWatchdog>> parakeet_watchdog{"Parakeet watchdog"};
  util::Lock parakeet_lifecycle{"Parakeet lifecycle"};
  // 0 means "no server": nothing ever connects to a port that no server of ours holds.
  std::atomic<std::uint16_t> parakeet_port{0};
  // The GPU build that failed while the CPU build took over, as a fingerprint of the settings and
  // the installed GPU files; empty when none. Read and written under the Parakeet lifecycle lock.
  std::string parakeet_failed_gpu_build;
  util::Guarded<std::optional<ResidentWhisperServer>> whisper_server{"Whisper server"};
  util::Guarded<std::optional<EngineWatchdog>> whisper_watchdog{"Whisper watchdog"};
  util::Lock whisper_lifecycle{"Whisper lifecycle"};
  std::atomic<std::uint16_t> whisper_port{0};

  // Why the last start of each engine failed; empty once a server is published or stopped. Health
  // and the report show it while no server of the engine runs.
  util::Guarded<std::string> parakeet_start_error{"Parakeet start error"};
  util::Guarded<std::string> whisper_start_error{"Whisper start error"};

  // Raised while a GPU runtime is installed or deleted (a count: two providers' changes may
  // overlap). No server starts meanwhile, so none loads the runtime that is being replaced; the
  // installation starts the configured engine itself once it has lowered it.
  std::atomic<unsigned> gpu_runtime_changes{0};

  // Set once when the program quits: no server start forks anything after it, a start in progress
  // gives up at its next check, and the watchdogs end.
  std::atomic<bool> shutting_down{false};
  // The dictation pipeline's current session generation, wired by the state that holds both parts.
  // Unset (an engine state on its own), no session ever counts as superseded.
  std::function<std::uint64_t()> current_session_generation;
};

}  // namespace kelo::engines
