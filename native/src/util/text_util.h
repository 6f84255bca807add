// Trimming as the cloud texts need it: Unicode white space at both ends, on code-point boundaries.
#pragma once

#include <string_view>

namespace kelo::util {

std::string_view trim_white_space(std::string_view text);
// Empty after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace kelo::util
