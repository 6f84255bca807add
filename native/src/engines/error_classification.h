// Turns the error text of a failed transcription into the short message the overlay shows, and
// decides whether a failed cloud call counts as an unreachable cloud (so the local fall-back may
// run). Both are ordered, case-insensitive substring tables; they log nothing and never fail.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"  // net::kHttpClientName, net::kHttpClientErrorMarker

namespace kelo::engines {

std::string describe_transcription_error(std::string_view error);
bool is_cloud_unreachable_error(std::string_view error);

// Full Unicode lower-case mapping (not only ASCII).
std::string unicode_lower(std::string_view text);

}  // namespace kelo::engines
