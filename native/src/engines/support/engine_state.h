// The engines' part of the managed state: one slot per resident server, each behind its own lock,
// the lifecycle locks that serialise start and stop, the published ports and the watchdog slots.
// Lifecycle lock first, then a slot lock; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engines/support/server_records.h"
#include "util/guarded.h"

namespace kelo::engines {

// The answer of a server start while a GPU runtime change holds starts back.
inline constexpr std::string_view kGpuRuntimeChangeHoldText =
    "Engine start held back while the GPU runtime is being installed or removed";

// The text the last start of an engine's resident server failed with, as the log has it: kept
// until a start succeeds or a settings change begins a new one, so the settings page can say why
// the engine does not run. A start held back or given up for the program's exit notes nothing.
class StartFailure {
 public:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.reset();
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

struct EngineState {
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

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
  StartFailure parakeet_start_failure;
  StartFailure whisper_start_failure;

  // Raised while a GPU runtime is installed or deleted (a count: two providers' changes may
  // overlap). No server starts meanwhile, so none loads the runtime that is being replaced; the
  // installation starts the configured engine itself once it has lowered it.
  std::atomic<unsigned> gpu_runtime_changes{0};

  // Set once when the program quits: a server start in progress gives up at its next check.
  std::atomic<bool> shutting_down{false};
  // The dictation pipeline's current session generation, wired by the state that holds both parts.
  // Unset (an engine state on its own), no session ever counts as superseded.
  std::function<std::uint64_t()> current_session_generation;
};

}  // namespace kelo::engines
