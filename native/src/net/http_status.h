// Status codes as the cloud errors print them ("503 Service Unavailable"), and the reverse: finding
// the code again inside such an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::net {

// The standard reason phrase of a status code, or empty when the code has none.
std::string_view canonical_reason(int status);
// "{code} {reason}", or "{code} <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);
// The digits right after the first "returned status code " in the text; none when absent, not
// digits or above 65535.
std::optional<std::uint16_t> parse_status_code_from_error(std::string_view text);

}  // namespace kelo::net
