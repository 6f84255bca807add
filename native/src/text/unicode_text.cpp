/*
 * Decodes UTF-8 in both directions, classifies code points and maps case with ICU, and builds
 * trimming, word counting and word-boundary tests on top. Positions are byte offsets throughout,
 * and the decoders move the caller's offset by the bytes they consumed. Where ICU cannot take a
 * text or reports an error, case mapping hands the text back unchanged and the boundary test falls
 * back to a simpler rule, so callers get a result and no error code. Lower-casing can change byte
 * lengths, so an offset found in a lowered copy has to be translated before it is used on the
 * original.
 */
#include "text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace kelo::text::unicode {
namespace {

// The root locale: the mappings must not depend on the machine's language.
constexpr const char* kRootLocale = "";

// ICU counts in 32-bit lengths; a text beyond that is left as it is rather than cut.
bool fits_icu(std::string_view text) { return text.size() <= static_cast<std::size_t>(INT32_MAX); }

// The cast holds only for a text that passed fits_icu, so callers test that first. The piece
// refers to the caller's bytes and copies nothing.
icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

// Both decoders look at no more than the four bytes a UTF-8 sequence can span, so a text of any
// length is fine for ICU's 32-bit indexes.
char32_t next_char_slow(std::string_view text, std::size_t& i) {
  // Needs i below text.size(). The window starts at i, so the count in at is relative to it and is
  // added to i afterwards. An ill-formed sequence yields U+FFFD and still advances, so a loop over
  // damaged text ends.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data()) + i;
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size() - i, U8_MAX_LENGTH));
  int32_t at = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(s, at, length, c);
  i += static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

// Here i is the end of the character and must be above 0; afterwards it is the character's start.
char32_t previous_char(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (bytes[i - 1] < 0x80) return bytes[--i];
  // The window holds up to four bytes before i. With i = 10 and a two-byte character, back is 4,
  // at drops from 4 to 2, and i becomes 8.
  const std::size_t back = std::min<std::size_t>(i, U8_MAX_LENGTH);
  const auto* s = bytes + (i - back);
  auto at = static_cast<int32_t>(back);
  UChar32 c;
  U8_PREV_OR_FFFD(s, 0, at, c);
  i -= back - static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

// An empty text gives 0, the same value as a leading NUL character.
char32_t first_char(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  return next_char(text, i);
}

char32_t last_char(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = text.size();
  return previous_char(text, i);
}

std::size_t first_char_length(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  next_char(text, i);
  return i;
}

namespace detail {

// The numeric types are added because digits are not alphabetic: "7" and "²" get the alphanumeric
// bit without the alphabetic one, while a letter gets both.
std::uint8_t icu_properties(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  std::uint8_t bits = 0;
  if (u_isUWhiteSpace(c)) bits |= kWhiteSpace;
  if (u_isUAlphabetic(c)) bits |= kAlphabetic | kAlphanumeric;
  if (u_isUUppercase(c)) bits |= kUppercase;
  const auto type = u_charType(c);
  if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
    bits |= kAlphanumeric;
  }
  return bits;
}

// Filled by the same function that classifies a single code point, so a cached answer cannot
// differ from a direct one.
PropertyCache::PropertyCache() {
  for (char32_t c = 0; c < kCachedCodePoints; ++c) bits[c] = icu_properties(c);
}

}  // namespace detail

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves a trial offset; i follows only once the character proved to be white space,
    // so it stays on a character boundary.
    std::size_t next = i;
    if (!is_white_space(next_char(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t i = text.size();
  while (i > 0) {
    std::size_t previous = i;
    if (!is_white_space(previous_char(text, previous))) break;
    i = previous;
  }
  return text.substr(0, i);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// trim_end keeps a prefix of the text, so shrinking to its length is enough.
void trim_end_in_place(std::string& text) { text.resize(trim_end(text).size()); }

std::string trimmed(std::string text) {
  trim_end_in_place(text);
  // The bytes to erase are the difference between the length before and after trimming the start.
  // With the end cut first, a text of white space alone is already empty here.
  text.erase(0, text.size() - trim_start(text).size());
  return text;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  for_each_word(text, [&](std::string_view) { ++words; });
  return words;
}

namespace {

using CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*,
                             UErrorCode&);

// The text in the case `map` gives it, or as it is where ICU cannot take it.
void append_mapped(std::string& out, std::string_view text, CaseMapping map) {
  if (!fits_icu(text)) {
    out += text;
    return;
  }
  // Marks where the mapped text begins, so that a failed mapping can be undone without losing what
  // out held before. The text must not be a view into out, which may reallocate while growing.
  const std::size_t before = out.size();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  map(kRootLocale, 0, piece(text), sink, nullptr, status);
  if (U_FAILURE(status)) {
    out.resize(before);
    out += text;
  }
}

}  // namespace

void append_lower_case(std::string& out, std::string_view text) {
  append_mapped(out, text, icu::CaseMap::utf8ToLower);
}

void append_upper_case(std::string& out, std::string_view text) {
  append_mapped(out, text, icu::CaseMap::utf8ToUpper);
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower_case(out, text);
  return out;
}

std::string with_first_upper(std::string_view text) {
  // Measured on the original, because the mapped character can have another length: "ß" becomes
  // the two letters "SS", and the rest still has to start behind the "ß".
  const std::size_t first = first_char_length(text);
  std::string out;
  out.reserve(text.size() + 2);
  append_upper_case(out, text.substr(0, first));
  out += text.substr(first);
  return out;
}

std::string with_first_lower(std::string_view text) {
  const std::size_t first = first_char_length(text);
  std::string out;
  // The two spare bytes cover a mapping that grows, such as "İ", which goes from two bytes to
  // three.
  out.reserve(text.size() + 2);
  append_lower_case(out, text.substr(0, first));
  out += text.substr(first);
  return out;
}

LowerCasedText::LowerCasedText(std::string_view original)
    : original_(original), lower_(lower_case(original)) {}

// Translates an offset in the lowered text to one in the original. The first call fills changes_
// although the method is const, so concurrent first calls on one object need a lock around them.
std::size_t LowerCasedText::original_offset(std::size_t lower_offset) const {
  if (!changes_) {
    changes_.emplace();
    // A text too long for ICU was kept unlowered, so the empty list, which leaves offsets as they
    // are, is right for it. The same holds when the mapping fails.
    if (fits_icu(original_)) {
      std::string scratch;
      icu::StringByteSink<std::string> sink(&scratch, static_cast<int32_t>(original_.size()));
      icu::Edits edits;
      UErrorCode status = U_ZERO_ERROR;
      icu::CaseMap::utf8ToLower(kRootLocale, 0, piece(original_), sink, &edits, status);
      auto it = edits.getFineChangesIterator();
      while (U_SUCCESS(status) && it.next(status)) {
        // Changes that keep the byte length shift nothing, so ordinary Latin and Cyrillic text
        // leaves the list empty. The rest arrive in text order, which the binary search relies on.
        if (it.oldLength() == it.newLength()) continue;
        changes_->push_back({static_cast<std::size_t>(it.sourceIndex()),
                             static_cast<std::size_t>(it.oldLength()),
                             static_cast<std::size_t>(it.destinationIndex()),
                             static_cast<std::size_t>(it.newLength())});
      }
    }
  }
  // The last length-changing span that starts at or before the offset decides the shift.
  const auto after = std::upper_bound(
      changes_->begin(), changes_->end(), lower_offset,
      [](std::size_t offset, const Span& span) { return offset < span.lower_start; });
  // Nothing before this offset changed its length, so both texts agree up to here.
  if (after == changes_->begin()) return lower_offset;
  const Span& span = *(after - 1);
  const std::size_t lower_end = span.lower_start + span.lower_length;
  const std::size_t original_end = span.original_start + span.original_length;
  // For "İa" the span is two original bytes and three lowered ones. Offset 0 stays 0, offsets 1
  // and 2 fall inside the character and move to its end at 2, and offset 3, the "a", gives 3 - 3 +
  // 2 = 2.
  if (lower_offset == span.lower_start) return span.original_start;
  if (lower_offset < lower_end) return original_end;
  return lower_offset - lower_end + original_end;
}

// Both ends of the text count as boundaries, and so does an offset beyond the end.
bool is_word_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) return true;
  if (fits_icu(text)) {
    UErrorCode status = U_ZERO_ERROR;
    // Opened over UTF-8, the text is indexed in bytes, so the offset can go to isBoundary without
    // conversion.
    icu::LocalUTextPointer utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> words(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // Covers both calls above, because ICU functions do nothing when handed a status that already
    // reports a failure.
    if (U_SUCCESS(status)) {
      words->setText(utext.getAlias(), status);
      if (U_SUCCESS(status)) return words->isBoundary(static_cast<int32_t>(offset));
    }
  }
  // Without the break rules, a letter or digit on both sides is what joins a word.
  std::size_t before = offset;
  // Each decoder moves the offset it is given, so the two directions need separate copies.
  std::size_t after = offset;
  return !(is_alphanumeric(previous_char(text, before)) && is_alphanumeric(next_char(text, after)));
}

}  // namespace kelo::text::unicode
