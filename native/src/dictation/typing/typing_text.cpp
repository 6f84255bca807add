/*
 * Converts text between UTF-8, code points and UTF-16 units, splits it into words, and reduces it
 * to forms in which two versions can be compared. Positions and prefix lengths count code points,
 * so a character above U+FFFF is one there but two in UTF-16. Both comparison forms fold case and
 * ё to е; the word form trims punctuation only at the ends, the preview form drops it throughout.
 */
#include "dictation/typing/typing_text.h"

#include <algorithm>

#include "text/transcript_normalizer.h"
#include "text/unicode_text.h"
#include "util/utf8.h"

namespace kelo::dictation {
namespace {

constexpr char32_t kSmallIo = 0x0451;  // ё
constexpr char32_t kSmallIe = 0x0435;  // е

}  // namespace

std::u32string to_characters(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  util::for_each_code_point(text, [&](char32_t c) { out += c; });
  return out;
}

std::string to_utf8(std::u32string_view characters) {
  std::string out;
  out.reserve(characters.size());
  for (const char32_t c : characters) util::append_utf8(out, c);
  return out;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  util::for_each_code_point(text, [&](char32_t c) {
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits give 0xD83D and its low ten bits 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  });
  return out;
}

// Must count as to_utf16 encodes: "a" followed by U+1F600 is 3 units.
std::size_t utf16_length(std::u32string_view characters) {
  std::size_t units = 0;
  for (const char32_t c : characters) units += c >= 0x10000 ? 2 : 1;
  return units;
}

std::vector<WordRecord> split_into_words(std::u32string_view text) {
  std::vector<WordRecord> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && util::is_unicode_white_space(text[i])) ++i;
    // Without this, trailing white space would add an empty word.
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !util::is_unicode_white_space(text[i])) ++i;
    // The end is exclusive: " ab c" gives "ab" at 1 to 3 and "c" at 4 to 5.
    words.push_back({std::u32string(text.substr(start, i - start)), start, i});
  }
  return words;
}

// A word of nothing but punctuation becomes an empty string.
std::string normalize_word_for_match(std::u32string_view word) {
  std::size_t start = 0;
  std::size_t end = word.size();
  while (start < end && text::is_word_punctuation(word[start])) ++start;
  while (end > start && text::is_word_punctuation(word[end - 1])) --end;
  std::string lowered = text::unicode::lower_case(to_utf8(word.substr(start, end - start)));
  std::u32string characters = to_characters(lowered);
  // Runs after lower-casing, so a capital Ё is folded too.
  std::replace(characters.begin(), characters.end(), kSmallIo, kSmallIe);
  return to_utf8(characters);
}

std::string canonical_preview_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string one;
  std::string lowered;
  const auto take = [&](char32_t c) {
    if (c == kSmallIo) c = kSmallIe;
    const bool ascii_alnum = text::unicode::is_ascii_letter(c) || text::unicode::is_ascii_digit(c);
    if (ascii_alnum || (c >= 0x80 && text::unicode::is_alphanumeric(c))) {
      util::append_utf8(out, c);
    } else if (util::is_unicode_white_space(c)) {
      // Adds a space only after a kept character, so "Hi, - you" becomes "hi you".
      if (!out.empty() && out.back() != ' ') out += ' ';
    }
  };
  util::for_each_code_point(text, [&](char32_t c) {
    if (c < 0x80) {
      take(c >= U'A' && c <= U'Z' ? c + 0x20 : c);
      return;
    }
    one.clear();
    util::append_utf8(one, c);
    lowered.clear();
    text::unicode::append_lower_case(lowered, one);
    // Lower-casing may turn one character into several, so each resulting code point is filtered
    // on its own.
    util::for_each_code_point(lowered, take);
  });
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::size_t common_prefix_length(std::u32string_view a, std::u32string_view b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

}  // namespace kelo::dictation
