// Trimming as the cloud texts need it: Unicode white space at both ends, on code-point boundaries;
// quoting a text from outside in an error; and the value of a hex digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::util {

std::string_view trim_white_space(std::string_view text);
// Empty after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// A text from outside quoted in an error or a log line (a service's reply body, up to 8 MiB): its
// first `max_bytes` at most, cut on a code-point boundary and then marked by kQuotedTextCutMarker.
// A text that fits is returned as it is. The marker holds no digits or words that the error
// classification would read as a cause.
inline constexpr std::size_t kMaxQuotedTextBytes = 4096;
inline constexpr std::string_view kQuotedTextCutMarker = " [... cut]";
std::string quote_outside_text(std::string text, std::size_t max_bytes = kMaxQuotedTextBytes);

// The value of a run of ASCII decimal digits: one or more, nothing else, no more than 64 bits hold.
std::optional<std::uint64_t> parse_decimal(std::string_view digits);

// The value of an ASCII hex digit (either case), or -1.
inline int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kelo::util
