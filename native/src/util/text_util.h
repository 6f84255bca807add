// Trimming as the cloud texts need it: Unicode white space at both ends, on code-point boundaries;
// and the value of a hex digit.
#pragma once

#include <string_view>

namespace kelo::util {

std::string_view trim_white_space(std::string_view text);
// Empty after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The value of an ASCII hex digit (either case), or -1.
inline int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kelo::util
