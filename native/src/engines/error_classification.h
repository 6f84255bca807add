// Turns the error text of a failed transcription into the short message the overlay shows, and
// decides whether a failed cloud call counts as an unreachable cloud (so the local fall-back may
// run); tells from a local engine's start failure what keeps it from starting. All are ordered,
// case-insensitive substring tables (an HTTP status counts only where the text states one, and the
// words of a quoted URL not at all); they log nothing and never fail.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"  // net::kHttpClientName, net::kHttpClientErrorMarker

namespace kelo::engines {

std::string describe_transcription_error(std::string_view error);
bool is_cloud_unreachable_error(std::string_view error);

// What keeps a local engine from starting, read from the text its start failed with.
enum class EngineStartProblem {
  kProgramMissing,  // the engine's program is in none of the places it is looked for
  kModelMissing,    // a model file is missing, empty, incomplete or fails its digest
  kOther,
};
EngineStartProblem engine_start_problem(std::string_view error);
// "program-missing", "model-missing" or "start-failed": the names the pages know them by.
std::string_view engine_start_problem_name(EngineStartProblem problem);

// Full Unicode lower-case mapping (not only ASCII).
std::string unicode_lower(std::string_view text);

}  // namespace kelo::engines
