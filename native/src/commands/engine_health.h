// The answer of get_engine_health: whether the resident server of the selected local engine is
// registered, and when it is not, what its last start failed with. It only looks at the server
// slot and the engine's noted start error: no request reaches the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_handle.h"

namespace kelo::commands {

struct EngineHealth {
  std::string engine;  // the setting local_engine: "whisper" or "parakeet"
  bool running = false;
  std::optional<std::string> provider;  // "cpu", "cuda", "directml"; absent when not running
  std::optional<std::uint16_t> port;    // absent when not running
  // Why the last start failed, while none runs, and what that keeps from starting:
  // "program-missing", "model-missing" or "start-failed" (the pages translate it). Both or neither.
  std::optional<std::string> problem;
  std::optional<std::string> error;
};

// {"engine":…,"running":…,"provider":…,"port":…,"problem":…,"error":…}, compact, null for the
// absent members.
std::string serialize_engine_health(const EngineHealth& health);

// One settings load (the defaults when it fails, so "whisper") and one slot lookup.
EngineHealth get_engine_health(core::AppHandle& app);

}  // namespace kelo::commands
