/*
 * Walks JSON text forward with one cursor, pos_, and reports failures as messages carrying a line
 * and column. Each read starts at the cursor and leaves it just past what it consumed; on failure
 * the cursor stays wherever reading stopped, so a failed read cannot simply be retried. Strings,
 * literals and numbers have their own readers, and skip_value combines them with the member and
 * element loops to pass over a whole value while still checking its syntax. The describing methods
 * build on the same readers to word type errors.
 */
#include "util/json_text_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/secret.h"
#include "util/text_util.h"
#include "util/utf8.h"

namespace kelo::util {

namespace {
bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

// Uses the shortest digits that read back to the same double. A whole value such as 5 prints as
// "5", so ".0" is added to keep it distinct from an integer; the 'n' in the search set leaves
// "inf" and "nan" alone.
std::string describe_float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

float to_f32(double value) {
  // 2^128 - 2^103: from here on round-to-nearest gives infinity (and a plain cast would be
  // undefined).
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::string JsonTextReader::error_at(std::string_view message, std::size_t offset) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = offset < text_.size() ? offset : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::string(message) + " at line " + std::to_string(line) + " column " +
         std::to_string(offset - line_start + 1);
}

// These four are the only white space JSON allows; other Unicode spaces stay in place and fail in
// the next read.
void JsonTextReader::skip_whitespace() {
  while (!at_end()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// The cursor must be on the opening quote, which is skipped unchecked. On success it ends just
// past the closing quote and `out` holds the decoded bytes.
util::Status JsonTextReader::read_string(std::string& out) {
  ++pos_;  // opening quote
  // The decoded text is never longer than the raw one: size the buffer once.
  std::size_t raw_end = pos_;
  while (raw_end < text_.size() && text_[raw_end] != '"') raw_end += text_[raw_end] == '\\' ? 2 : 1;
  // The old content goes before reserve(), which could otherwise copy it into a new buffer.
  // Reserving up front also keeps the appends below from reallocating and leaving partial copies
  // in freed memory.
  util::wipe_secret(out);
  out.reserve(raw_end - pos_);
  const std::size_t start = pos_;
  for (;;) {
    if (at_end()) return util::fail(error_here("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c < 0x20) {
      return util::fail(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return util::fail(error_here("EOF while parsing a string"));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits, most significant first; the cursor stops on the first bad
        // one, so the error points at it.
        auto read_hex4 = [&](char32_t& unit) -> util::Status {
          unit = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return util::fail(error_here("EOF while parsing a string"));
            const int h = hex_digit_value(text_[pos_]);
            if (h < 0) return util::fail(error_here("invalid escape"));
            unit = (unit << 4) | static_cast<char32_t>(h);
            ++pos_;
          }
          return {};
        };
        char32_t unit;
        if (auto st = read_hex4(unit); !st) return st;
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return util::fail(error_here("lone leading surrogate in hex escape"));
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return util::fail(error_here("unexpected end of hex escape"));
          }
          pos_ += 2;
          char32_t low;
          if (auto st = read_hex4(low); !st) return st;
          if (low < 0xDC00 || low > 0xDFFF) {
            return util::fail(error_here("lone leading surrogate in hex escape"));
          }
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        util::append_utf8(out, unit);
        break;
      }
      default:
        // The cursor has already passed the escape character, so step back one to point at it.
        return util::fail(error_at("invalid escape", pos_ - 1));
    }
  }
  // Bytes from 0x80 up were copied unchecked, so the whole result is validated once here. The
  // error points at the start of the string's content, not at the bad byte.
  if (!util::is_valid_utf8(out)) {
    util::wipe_secret(out);
    return util::fail(error_at("invalid unicode code point", start));
  }
  return {};
}

// Consumes just the bytes of `word`: "truex" succeeds and leaves the 'x' for the caller's next
// read to reject. A mismatch is reported at the start of the word.
util::Status JsonTextReader::read_literal(std::string_view word) {
  const std::size_t start = pos_;
  for (char expected : word) {
    if (at_end()) return util::fail(error_here("EOF while parsing a value"));
    if (text_[pos_] != expected) return util::fail(error_at("expected ident", start));
    ++pos_;
  }
  return {};
}

// Checks the JSON grammar by hand first, because from_chars accepts forms JSON forbids, such as
// "1." or "01". `integer_text` is written only when `is_integer` comes back true.
util::Status JsonTextReader::read_number(double& value, bool& is_integer,
                                         std::string& integer_text) {
  const std::size_t start = pos_;
  if (peek() == '-') ++pos_;
  if (peek() == '0') {
    // Nothing may follow a leading zero directly, so "01" reads as 0 and the '1' is left for the
    // caller's next read.
    ++pos_;
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    return util::fail(error_here(at_end() ? "EOF while parsing a value" : "invalid number"));
  }
  bool fraction = false;
  bool exponent = false;
  if (peek() == '.') {
    fraction = true;
    ++pos_;
    if (!is_digit(peek())) return util::fail(error_here("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    exponent = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return util::fail(error_here("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  is_integer = false;
  if (!fraction && !exponent) {
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    // Signed is tried first, then unsigned for 2^63 up to 2^64 - 1. Integers outside both ranges
    // fall through and are read as doubles, with `is_integer` false.
    if (std::from_chars(first, last, signed_value).ec == std::errc()) {
      is_integer = true;
      value = static_cast<double>(signed_value);
    } else if (std::from_chars(first, last, unsigned_value).ec == std::errc()) {
      is_integer = true;
      value = static_cast<double>(unsigned_value);
    }
    if (is_integer) {
      // A double holds integers exactly only up to 2^53, so the literal keeps the digits that
      // `value` may have rounded.
      integer_text.assign(literal);
      return {};
    }
  }
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: tell a tiny number (which reads as zero) from a huge one.
    std::string_view digits = literal;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    const auto e_pos = digits.find_first_of("eE");
    long long exp10 = 0;
    if (e_pos != std::string_view::npos) {
      std::string_view e = digits.substr(e_pos + 1);
      const bool e_negative = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
      // Saturate: an exponent with hundreds of digits is still just "very large".
      for (char c : e) exp10 = exp10 < 100000000 ? exp10 * 10 + (c - '0') : exp10;
      if (e_negative) exp10 = -exp10;
      digits = digits.substr(0, e_pos);
    }
    const auto dot = digits.find('.');
    const std::string_view int_part = digits.substr(0, dot);
    // The power of ten of the first nonzero digit, before the exponent: "123" gives 2 and "0.001"
    // gives -3.
    long long magnitude;
    if (int_part.find_first_not_of('0') != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - int_part.find_first_not_of('0')) - 1;
    } else {
      const std::string_view frac =
          dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
      const auto first_nonzero = frac.find_first_not_of('0');
      magnitude = first_nonzero == std::string_view::npos
                      ? -1000000000
                      : -static_cast<long long>(first_nonzero) - 1;
    }
    // Only the sign matters, since out-of-range doubles lie far from 1: "123e400" gives 402 and
    // fails, while "0.001e-400" gives -403 and reads as zero with its sign kept.
    if (magnitude + exp10 > 0) return util::fail(error_at("number out of range", start));
    value = negative ? -0.0 : 0.0;
    return {};
  }
  if (ec != std::errc() || end != literal.data() + literal.size()) {
    return util::fail(error_at("invalid number", start));
  }
  return {};
}

// Call after an item. True means a comma was consumed and another item must follow; false means
// `close` was consumed and the container is finished. If the text ends right after the comma this
// still returns true, and reading the next item reports the end.
util::Result<bool> JsonTextReader::next_item(char close) {
  skip_whitespace();
  const int c = peek();
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (peek() == close) return util::fail(error_here("trailing comma"));
    return true;
  }
  if (c == close) {
    ++pos_;
    return false;
  }
  if (at_end()) {
    return util::fail(
        error_here(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list"));
  }
  return util::fail(error_here(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
}

// `depth` is the number of containers already open around this value. Everything skipped is still
// fully parsed, so malformed content inside an ignored value fails too.
util::Status JsonTextReader::skip_value(int depth) {
  skip_whitespace();
  const int c = peek();
  if (c == -1) return util::fail(error_here("EOF while parsing a value"));
  if (c == '"') {
    std::string discarded;
    auto st = read_string(discarded);
    // Wiped on failure as well, since a partly decoded string may already hold sensitive text.
    util::wipe_secret(discarded);
    return st;
  }
  if (c == 't') return read_literal("true");
  if (c == 'f') return read_literal("false");
  if (c == 'n') return read_literal("null");
  if (c == '-' || is_digit(c)) {
    double value;
    bool is_integer;
    std::string integer_text;
    return read_number(value, is_integer, integer_text);
  }
  if (c != '{' && c != '[') return util::fail(error_here("expected value"));
  // Each nested container adds native stack frames, so this limit keeps deeply nested input from
  // exhausting the stack.
  if (depth + 1 > kMaxDepth) return util::fail(error_here("recursion limit exceeded"));
  ++pos_;
  if (c == '{') {
    return read_members(
        [&](const std::string&, std::size_t, std::size_t) { return skip_value(depth + 1); });
  }
  return read_elements([&](std::size_t) { return skip_value(depth + 1); });
}

// Leaves the cursor just past the colon, before any white space ahead of the value. Either offset
// pointer may be null: `key_start` gets the opening quote's offset and `after_key` the one just
// past the closing quote, so the two cut out the key with its quotes and escapes.
util::Status JsonTextReader::read_member_key(std::string& key, std::size_t* key_start,
                                             std::size_t* after_key) {
  skip_whitespace();
  if (at_end()) return util::fail(error_here("EOF while parsing an object"));
  if (peek() != '"') return util::fail(error_here("key must be a string"));
  if (key_start != nullptr) *key_start = pos_;
  if (auto st = read_string(key); !st) return st;
  if (after_key != nullptr) *after_key = pos_;
  skip_whitespace();
  if (at_end()) return util::fail(error_here("EOF while parsing an object"));
  if (peek() != ':') return util::fail(error_here("expected `:`"));
  ++pos_;
  return {};
}

// Scalars are consumed, but for a map or sequence the cursor stays on the opening bracket. A
// string's content is left out of the description.
util::Result<std::string> JsonTextReader::describe_value() {
  skip_whitespace();
  const int c = peek();
  if (c == '"') {
    if (auto st = skip_value(); !st) return util::fail(st.error());
    return std::string("string");
  }
  if (c == 't' || c == 'f') {
    const bool value = c == 't';
    if (auto st = read_literal(value ? "true" : "false"); !st) return util::fail(st.error());
    return std::string(value ? "boolean `true`" : "boolean `false`");
  }
  if (c == 'n') {
    if (auto st = read_literal("null"); !st) return util::fail(st.error());
    return std::string("null");
  }
  if (c == '-' || is_digit(c)) {
    double value;
    bool is_integer;
    std::string integer_text;
    if (auto st = read_number(value, is_integer, integer_text); !st) return util::fail(st.error());
    if (is_integer) return "integer `" + integer_text + "`";
    return describe_float(value);
  }
  if (c == '{') return std::string("map");
  if (c == '[') return std::string("sequence");
  if (c == -1) return util::fail(error_here("EOF while parsing a value"));
  return util::fail(error_here("expected value"));
}

std::string JsonTextReader::invalid_type(std::string_view expected) {
  skip_whitespace();
  // Saved before describe_value() moves the cursor, so the error points at the start of the value.
  const std::size_t start = pos_;
  auto what = describe_value();
  // A malformed value has no type to report, so its syntax error is returned instead.
  if (!what) return what.error();
  return error_at("invalid type: " + *what + ", expected " + std::string(expected), start);
}

}  // namespace kelo::util
