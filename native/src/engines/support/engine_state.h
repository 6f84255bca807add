// The engines' part of the managed state: one slot per resident server, each behind its own lock,
// the lifecycle locks that serialise start and stop, the published ports and the watchdog slots.
// Lifecycle lock first, then a slot lock; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "engines/support/server_records.h"
#include "util/guarded.h"

namespace kelo::engines {

struct EngineState {
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  util::Guarded<std::optional<ParakeetServer>> parakeet_server{"Parakeet server"};
  util::Guarded<std::optional<EngineWatchdog>> parakeet_watchdog{"Parakeet watchdog"};
  util::Lock parakeet_lifecycle{"Parakeet lifecycle"};
  // 0 means "no server": nothing ever connects to a port that no server of ours holds.
  std::atomic<std::uint16_t> parakeet_port{0};
  util::Guarded<std::optional<ResidentWhisperServer>> whisper_server{"Whisper server"};
  util::Guarded<std::optional<EngineWatchdog>> whisper_watchdog{"Whisper watchdog"};
  util::Lock whisper_lifecycle{"Whisper lifecycle"};
  std::atomic<std::uint16_t> whisper_port{0};
};

}  // namespace kelo::engines
