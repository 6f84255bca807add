// A small pull reader of JSON text for the settings decoders. It reports every error with its place
// (" at line L column C"), lets the decoder see each object member as it comes (so repeated keys
// are caught), and never copies string contents into an error text: a settings file or a decrypted
// key store may hold API keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::util {

class JsonTextReader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonTextReader(std::string_view text) : text_(text) {}

  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void advance() { ++pos_; }
  std::size_t position() const { return pos_; }

  // message + " at line L column C" for the current place, or for `offset`.
  std::string error_here(std::string_view message) const { return error_at(message, pos_); }
  std::string error_at(std::string_view message, std::size_t offset) const;

  // Expects the opening quote at the current place; decodes escapes into `out`, which is sized once
  // so a secret is never left behind in a discarded buffer.
  util::Status read_string(std::string& out);
  util::Status read_literal(std::string_view word);
  // A JSON number; `is_integer` when it has no fraction and no exponent and fits 64 bits.
  util::Status read_number(double& value, bool& is_integer, std::string& integer_text);
  // Consumes any well-formed value.
  util::Status skip_value(int depth = 0);
  // Consumes a value of the wrong type and gives "invalid type: <what>, expected <expected>" at its
  // start; strings are named without their content.
  std::string invalid_type(std::string_view expected);

  // Inside an object: white space, the member's key and its colon. `key_start` receives the place
  // of the key's opening quote, `after_key` the place just after its closing quote.
  util::Status read_member_key(std::string& key, std::size_t* key_start = nullptr,
                               std::size_t* after_key = nullptr);

  // After a member or element: consumes a comma (refusing one before `close`) and reports whether
  // another item follows (false: `close` was consumed).
  util::Result<bool> next_item(char close);

  // The members of an object, from white space and its opening brace on (a value of another type
  // fails as invalid_type(expected)), or of one whose brace is consumed already. For each member
  // on_member(key, key_start, after_key) reads or skips the value and returns a Status.
  template <typename OnMember>
  util::Status read_object(std::string_view expected, OnMember&& on_member) {
    skip_whitespace();
    if (peek() != '{') return util::fail(invalid_type(expected));
    advance();
    return read_members(on_member);
  }
  template <typename OnMember>
  util::Status read_members(OnMember&& on_member) {
    if (skip_whitespace(); peek() == '}') {
      advance();
      return {};
    }
    for (;;) {
      std::string key;
      std::size_t key_start = 0, after_key = 0;
      if (auto st = read_member_key(key, &key_start, &after_key); !st) return st;
      if (auto st = on_member(key, key_start, after_key); !st) return st;
      auto more = next_item('}');
      if (!more) return util::fail(more.error());
      if (!*more) return {};
    }
  }

  // The elements of an array, as read_object does members: on_element(index) reads each one.
  template <typename OnElement>
  util::Status read_array(std::string_view expected, OnElement&& on_element) {
    skip_whitespace();
    if (peek() != '[') return util::fail(invalid_type(expected));
    advance();
    return read_elements(on_element);
  }
  template <typename OnElement>
  util::Status read_elements(OnElement&& on_element) {
    if (skip_whitespace(); peek() == ']') {
      advance();
      return {};
    }
    for (std::size_t index = 0;; ++index) {
      if (auto st = on_element(index); !st) return st;
      auto more = next_item(']');
      if (!more) return util::fail(more.error());
      if (!*more) return {};
    }
  }

 private:
  util::Result<std::string> describe_value();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// "<what>" phrases shared with the decoders of JSON values.
std::string describe_float(double value);

// Nearest 32-bit float; magnitudes beyond its range become infinities.
float to_f32(double value);

}  // namespace kelo::util
