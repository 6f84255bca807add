/*
 * Reports on the resident server of the selected local engine and writes the report as JSON.
 * get_engine_health takes the engine from the settings, asks for its server, and reads the noted
 * start error only when there is none. A running server therefore never comes with a problem or an
 * error.
 */
#include "commands/engine_health.h"

#include <nlohmann/json.hpp>

#include "engines/error_classification.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/whisper/resident_whisper.h"
#include "settings/settings_store.h"

namespace kelo::commands {

// The ordered JSON type keeps the members in the order they are assigned here.
std::string serialize_engine_health(const EngineHealth& health) {
  nlohmann::ordered_json json;
  json["engine"] = health.engine;
  json["running"] = health.running;
  json["provider"] = health.provider ? nlohmann::ordered_json(*health.provider) : nullptr;
  json["port"] = health.port ? nlohmann::ordered_json(*health.port) : nullptr;
  json["problem"] = health.problem ? nlohmann::ordered_json(*health.problem) : nullptr;
  json["error"] = health.error ? nlohmann::ordered_json(*health.error) : nullptr;
  // The error may quote a path that is not UTF-8.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

EngineHealth get_engine_health(core::AppHandle& app) {
  // The loader accepts no other engine, so a file that names one fails and the defaults answer.
  auto loaded = settings::load_settings();
  EngineHealth health;
  health.engine = loaded ? loaded->local_engine : settings::default_settings().local_engine;
  std::optional<std::pair<std::string, std::uint16_t>> server;
  if (health.engine == "whisper") {
    server = engines::resident_whisper_server_status(app);
    if (!server) health.error = engines::resident_whisper_server_start_error(app);
  } else if (health.engine == "parakeet") {
    server = engines::parakeet_server_status(app);
    if (!server) health.error = engines::parakeet_server_start_error(app);
  }
  // Provider and port are set together with running, so they are absent whenever it is false.
  if (server) {
    health.running = true;
    health.provider = std::move(server->first);
    health.port = server->second;
  }
  // With neither a server nor a noted error, running is false and both problem and error stay
  // absent.
  if (health.error) {
    health.problem = std::string(
        engines::engine_start_problem_name(engines::engine_start_problem(*health.error)));
  }
  return health;
}

}  // namespace kelo::commands
