// The text side of guarded typing: UTF-16 counts (what key events are counted in), characters
// (Unicode scalar values, what the mirror and Backspace are counted in), the words the live-preview
// diff compares and the form live previews are typed in. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::dictation {

std::u32string to_characters(std::string_view text);
std::string to_utf8(std::u32string_view characters);
std::u16string to_utf16(std::string_view text);
// A character above U+FFFF counts 2.
std::size_t utf16_length(std::u32string_view characters);

// A maximal run of characters that are not White_Space; positions in characters, end exclusive.
struct WordRecord {
  std::u32string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const WordRecord&) const = default;
};
std::vector<WordRecord> split_into_words(std::u32string_view text);

// The word without word punctuation at its ends, lower-cased (the full mapping of the whole word),
// with "ё" as "е".
std::string normalize_word_for_match(std::u32string_view word);

// The form a live preview is typed in: lower-cased character by character, "ё" as "е", letters
// and digits kept, each run of white space one space, everything else dropped, no trailing space.
// ‘Hello, World!  Ёлка’ gives ‘hello world елка’.
std::string canonical_preview_text(std::string_view text);

// The number of leading characters the two have in common.
std::size_t common_prefix_length(std::u32string_view a, std::u32string_view b);

}  // namespace kelo::dictation
