// Strict UTF-8 decoding with replacement, and cutting a text after a number of code points or
// within a number of bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.h"  // is_valid_utf8

namespace kelo::util {

// Length in bytes of the valid UTF-8 sequence at text[i], or 0 when none starts there (overlong
// forms, surrogates and values above U+10FFFF are invalid).
inline std::size_t valid_utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Valid sequences are copied; each invalid byte becomes U+FFFD.
inline std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = valid_utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

// The first `count` code points of a valid UTF-8 text (the whole text when it is shorter).
inline std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const std::size_t len = valid_utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

// The longest start of `text` of at most `max_bytes` bytes that ends on a code-point boundary (an
// invalid byte counts as a code point of its own).
inline std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t i = 0;
  while (i < max_bytes) {
    const std::size_t len = valid_utf8_sequence_length(text, i);
    const std::size_t next = i + (len == 0 ? 1 : len);
    if (next > max_bytes) break;
    i = next;
  }
  return text.substr(0, i);
}

}  // namespace kelo::util
