// Character classes, case mapping, word boundaries and UTF-8 stepping for the transcript text
// stages. Everything Unicode-specific comes from ICU; the text is UTF-8 and every rule works on
// code points, so these helpers step by code point and keep byte offsets for cutting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::text::unicode {

// The code point at `i` (U+FFFD for an ill-formed sequence); `i` moves past it. `i` must be below
// text.size().
char32_t next_char_slow(std::string_view text, std::size_t& i);
inline char32_t next_char(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    ++i;
    return byte;
  }
  return next_char_slow(text, i);
}
// The code point that ends at `i`; `i` moves to its start. `i` must be above 0.
char32_t previous_char(std::string_view text, std::size_t& i);
// The first or last code point, or 0 for an empty text.
char32_t first_char(std::string_view text);
char32_t last_char(std::string_view text);
// Byte length of the first code point (0 for an empty text).
std::size_t first_char_length(std::string_view text);

// Unicode properties, as ICU answers them.
namespace detail {
enum PropertyBit : std::uint8_t {
  kWhiteSpace = 1,
  kAlphabetic = 2,
  kUppercase = 4,
  kAlphanumeric = 8,
};
std::uint8_t icu_properties(char32_t c);
// ICU's answers for the first 2048 code points (Latin, Greek, Cyrillic, Hebrew, Arabic), asked
// once: the stages test every character, and a property lookup through ICU costs far more than a
// byte read. Everything above is asked of ICU each time.
inline constexpr char32_t kCachedCodePoints = 0x800;
struct PropertyCache {
  PropertyCache();
  std::array<std::uint8_t, kCachedCodePoints> bits;
};
inline std::uint8_t properties(char32_t c) {
  static const PropertyCache cache;
  return c < kCachedCodePoints ? cache.bits[c] : icu_properties(c);
}
}  // namespace detail

// White_Space, Alphabetic, Uppercase.
inline bool is_white_space(char32_t c) { return detail::properties(c) & detail::kWhiteSpace; }
inline bool is_alphabetic(char32_t c) { return detail::properties(c) & detail::kAlphabetic; }
inline bool is_uppercase(char32_t c) { return detail::properties(c) & detail::kUppercase; }
// Alphabetic, or a number of the general category Nd, Nl or No.
inline bool is_alphanumeric(char32_t c) { return detail::properties(c) & detail::kAlphanumeric; }
inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool is_ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
// Printable ASCII that is neither a letter, a digit nor the space.
inline bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

inline constexpr char32_t kEmDash = 0x2014;
inline constexpr char32_t kEllipsis = 0x2026;
inline constexpr char32_t kLeftGuillemet = 0x00AB;
inline constexpr char32_t kRightGuillemet = 0x00BB;
inline constexpr std::string_view kEmDashUtf8 = "\u2014";

// White space removed from both ends, the start or the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Removes the white space at the end of `text` in place.
void trim_end_in_place(std::string& text);
// The text with the white space at both ends removed, in its own buffer.
std::string trimmed(std::string text);
// The number of white-space separated words.
std::size_t count_words(std::string_view text);
// Calls fn(word) for each white-space separated word, without building a list.
template <typename Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    if (is_white_space(next_char(text, i))) {
      if (start != std::string_view::npos) fn(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fn(text.substr(start));
}

// Full Unicode case mappings of the root locale (no language-specific rules): ‘ß’ upper-cases to
// ‘SS’, ‘İ’ lower-cases to two code points.
std::string lower_case(std::string_view text);
void append_lower_case(std::string& out, std::string_view text);
void append_upper_case(std::string& out, std::string_view text);
// The text with its first code point upper- or lower-cased and the rest unchanged.
std::string with_first_upper(std::string_view text);
std::string with_first_lower(std::string_view text);

// A lower-cased copy that can map its byte offsets back to the text it was made from, so matches
// found in the copy are cut from the original even where a character's lower-case form has another
// length.
class LowerCasedText {
 public:
  // `original` must outlive this object.
  explicit LowerCasedText(std::string_view original);
  const std::string& text() const { return lower_; }
  // The offset in the original text of a byte offset in the lower-cased copy. An offset inside the
  // lower-case form of one character maps to the end of that character.
  std::size_t original_offset(std::size_t lower_offset) const;

 private:
  struct Span {
    std::size_t original_start, original_length, lower_start, lower_length;
  };
  std::string_view original_;
  std::string lower_;
  // The spans whose length changed, in order; found on the first mapping, since most lower-cased
  // texts are only searched and never cut.
  mutable std::optional<std::vector<Span>> changes_;
};

// Whether `offset` (a byte offset of a code point start) is a word boundary of `text` by the
// Unicode word-break rules; the ends of the text always are.
bool is_word_boundary(std::string_view text, std::size_t offset);

}  // namespace kelo::text::unicode
