/*
 * Trims, shortens and parses text that may hold any bytes. Trimming and cutting both move by whole
 * UTF-8 sequences.
 */
#include "util/text_util.h"

#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::util {
namespace {

// The code point at i and its length; an invalid byte reads as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 1;
  if (b0 >= 0xC0 && b0 < 0xE0)
    len = 2;
  else if (b0 >= 0xE0 && b0 < 0xF0)
    len = 3;
  else if (b0 >= 0xF0 && b0 < 0xF8)
    len = 4;
  if (len == 1 || i + len > text.size()) return {b0 < 0x80 ? b0 : 0xFFFD, 1};
  char32_t cp = 0;
  util::for_each_code_point(text.substr(i, len), [&](char32_t c) {
    if (cp == 0) cp = c;
  });
  return {cp, len};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // This start value means that no visible character was found yet. For two spaces, "a b" and one
  // space, begin becomes 2 and end 5; an all-blank text leaves begin above end and gives an empty
  // view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_at(text, i);
    if (!util::is_unicode_white_space(cp)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string quote_outside_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The limit covers the quoted text only, so the 10-byte marker comes on top of it.
  text.resize(utf8_prefix_within(text, max_bytes).size());
  text += kQuotedTextCutMarker;
  text.shrink_to_fit();  // an 8 MiB reply's buffer is not kept for a 4 KiB quote
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a digit
    // 5 still fits and gives the 64-bit maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kelo::util
