// Small UTF-8 helpers shared by the logger and text handling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::util {

// Calls fn(code point, byte offset, byte length) for each code point; an invalid byte counts as one
// U+FFFD of length 1.
template <typename Fn>
void for_each_code_point_at(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > text.size()) {
        len = 1;
      } else {
        char32_t value = b0 & (0xFF >> (len + 1));
        bool valid = true;
        for (std::size_t k = 1; k < len; ++k) {
          const auto bk = static_cast<unsigned char>(text[i + k]);
          if ((bk & 0xC0) != 0x80) {
            valid = false;
            break;
          }
          value = (value << 6) | (bk & 0x3F);
        }
        if (valid) {
          cp = value;
        } else {
          len = 1;
        }
      }
    }
    fn(cp, i, len);
    i += len;
  }
}

// Calls fn(code point) for each code point; an invalid byte counts as one U+FFFD.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  for_each_code_point_at(text, [&](char32_t cp, std::size_t, std::size_t) { fn(cp); });
}

inline std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](char32_t) { ++n; });
  return n;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t min;
    char32_t cp;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto bk = static_cast<unsigned char>(text[i + k]);
      if ((bk & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bk & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Unicode White_Space property.
inline bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The text without leading and trailing Unicode White_Space.
inline std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = text.size();
  std::size_t end = 0;
  for_each_code_point_at(text, [&](char32_t cp, std::size_t offset, std::size_t len) {
    if (is_unicode_white_space(cp)) return;
    if (start == text.size()) start = offset;
    end = offset + len;
  });
  if (start == text.size()) return text.substr(0, 0);
  return text.substr(start, end - start);
}

// Appends the UTF-8 form of a code point.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kelo::util
