#include "util/secret.h"

#include <sodium.h>

#include <optional>

#include "util/text_util.h"
#include "util/utf8.h"

namespace kelo::util {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe_secret(std::string& text) noexcept {
  secure_zero(text.data(), text.size());
  text.clear();
  // The buffer holds capacity() characters plus the terminator; all of it may have held key bytes.
  secure_zero(text.data(), text.capacity() + 1);
}

namespace {

// The four hex digits at text[at], or none.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// The JSON string escape at text[at] (a backslash): the bytes it stands for and its length in the
// text; an empty length when it is not one.
std::size_t decode_escape(std::string_view text, std::size_t at, std::string& bytes) {
  bytes.clear();
  if (at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
      bytes += text[at + 1];
      return 2;
    case 'b':
      bytes += '\b';
      return 2;
    case 'f':
      bytes += '\f';
      return 2;
    case 'n':
      bytes += '\n';
      return 2;
    case 'r':
      bytes += '\r';
      return 2;
    case 't':
      bytes += '\t';
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  const auto unit = hex4(text, at + 2);
  if (!unit) return 0;
  if (*unit >= 0xD800 && *unit <= 0xDBFF && at + 12 <= text.size() && text[at + 6] == '\\' &&
      text[at + 7] == 'u') {
    const auto low = hex4(text, at + 8);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      append_utf8(bytes, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      return 12;
    }
  }
  append_utf8(bytes, *unit);
  return 6;
}

// The length of the text at `at` that spells `secret`, each character as itself or as a JSON
// escape of it; 0 when it does not.
std::size_t spelled_length(std::string_view text, std::size_t at, std::string_view secret) {
  std::size_t i = at;
  std::size_t k = 0;
  std::string escaped;
  while (k < secret.size()) {
    if (i >= text.size()) return 0;
    if (text[i] == '\\') {
      const std::size_t used = decode_escape(text, i, escaped);
      if (used > 0 && secret.substr(k, escaped.size()) == escaped) {
        i += used;
        k += escaped.size();
        continue;
      }
    }
    if (text[i] != secret[k]) return 0;
    ++i;
    ++k;
  }
  return i - at;
}

}  // namespace

std::string scrub_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::string out;
  bool scrubbed = false;
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length =
        (text[at] == secret.front() || text[at] == '\\') ? spelled_length(text, at, secret) : 0;
    if (length == 0) {
      ++at;
      continue;
    }
    if (!scrubbed) out.reserve(text.size());
    scrubbed = true;
    out.append(text, from, at - from);
    out += "***";
    at += length;
    from = at;
  }
  if (!scrubbed) return text;
  out.append(text, from, std::string::npos);
  wipe_secret(text);
  return out;
}

void wipe_bytes(std::vector<unsigned char>& bytes) noexcept {
  secure_zero(bytes.data(), bytes.size());
  bytes.clear();
  secure_zero(bytes.data(), bytes.capacity());
}

}  // namespace kelo::util
