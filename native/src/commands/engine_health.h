// The answer of get_engine_health: whether the resident server of the selected local engine is
// registered, and when it is not, what its last start failed with. It only looks at the server
// slot and the engine's noted start failure: no request reaches the server.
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
  // Not running because its last start failed: "program-missing", "model-missing" or
  // "start-failed", and the failure's text as the log has it.
  std::optional<std::string> problem;
  std::optional<std::string> detail;
};

// {"engine":…,"running":…,"provider":…,"port":…}, compact, null for the absent members; then
// "problem" and "detail" only when a start failure is known.
std::string serialize_engine_health(const EngineHealth& health);

// One settings load (the defaults when it fails, so "whisper") and one slot lookup.
EngineHealth get_engine_health(core::AppHandle& app);

}  // namespace kelo::commands
