// The text side of guarded typing: the preview form, words, their match form and UTF-16 counts.
#include "dictation/typing/typing_text.h"

#include <gtest/gtest.h>

namespace kelo::dictation {
namespace {

// Pins down the text helpers with UTF-8 literals, mostly spelled as byte escapes. to_characters
// turns UTF-8 into UTF-32, which the word and counting helpers work on, so positions count
// characters and not bytes. The preview form and the match form both lower-case and turn ё into е,
// but they treat inner marks differently: "don't" becomes "dont" in a preview and keeps its
// apostrophe for matching.
TEST(CanonicalPreviewText, KeepsLettersAndDigitsLowerCasedWithSingleSpaces) {
  const struct {
    const char* text;
    const char* preview;
  } cases[] = {
      {"Hello, World!  \xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0",
       "hello world \xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0"},
      {"don't", "dont"},
      {"", ""},
      {"  \t leading and trailing \n ", "leading and trailing"},
      {"\xE2\x80\x94 dash \xC2\xAB"
       "quoted"
       "\xC2\xBB",
       "dash quoted"},  // — dash «quoted»
      {"100% sure, v2.0", "100 sure v20"},
      {"\xF0\x9F\x98\x80 emoji only \xF0\x9F\x9A\x80", "emoji only"},
      {"\xE2\x85\xAB and \xC2\xBD",
       "\xE2\x85\xBB and \xC2\xBD"},  // Ⅻ (Nl) lower-cases to ⅻ; ½ (No)
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       "a b c"},  // no-break and ideographic spaces
      {"!!!", ""},
      {"\xC3\x9F STRASSE", "\xC3\x9F strasse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_preview_text(c.text), c.preview) << c.text;
  }
}

// Positions are half-open: in the input, "ab" fills characters 1 and 2, so its record ends at 3.
// The double space before "c" yields no empty word, and the no-break and ideographic spaces
// separate words like plain ones.
TEST(SplitIntoWords, GivesRunsBetweenWhiteSpaceWithCharacterPositions) {
  const auto words = split_into_words(to_characters(" ab\xC2\xA0\xF0\x9F\x98\x80x  c\xE3\x80\x80"));
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], (WordRecord{U"ab", 1, 3}));
  EXPECT_EQ(words[1], (WordRecord{U"\U0001F600x", 4, 6}));  // the emoji is one character
  EXPECT_EQ(words[2], (WordRecord{U"c", 8, 9}));
  EXPECT_TRUE(split_into_words(U" \t\n").empty());
}

// A word made only of punctuation normalizes to an empty string. Lower-casing looks at context:
// the last Σ of ΣΑΣ becomes ς while the first becomes σ.
TEST(NormalizeWordForMatch, StripsWordPunctuationLowerCasesAndFoldsYo) {
  const struct {
    const char* word;
    const char* match;
  } cases[] = {
      {"Hello!", "hello"},
      {"\xC2\xAB\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0\xC2\xBB,",
       "\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0"},                      // «Ёлка»,
      {"\xE2\x80\x94", ""},                                      // —
      {"(don't)", "don't"},                                      // inner mark stays
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: final sigma
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                // Été
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_word_for_match(to_characters(c.word)), c.match) << c.word;
  }
}

TEST(TypingText, CountsUtf16UnitsAndCharacters) {
  // The literal is split before the "e" because a hex escape swallows every hex digit after it, so
  // \x80e would read as one escape.
  const std::u32string text = to_characters(
      "a\xC3\xA9\xF0\x9F\x98\x80"
      "e\xCC\x81");  // aé😀é
  // The last é is an "e" plus a combining accent, hence five characters; the emoji needs a
  // surrogate pair, hence six UTF-16 units.
  EXPECT_EQ(text.size(), 5u);
  EXPECT_EQ(utf16_length(text), 6u);
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
  EXPECT_EQ(to_utf8(text),
            "a\xC3\xA9\xF0\x9F\x98\x80"
            "e\xCC\x81");
  // The texts part at index 5, a space against a comma, so the later "world" does not count.
  EXPECT_EQ(common_prefix_length(U"hello world", U"hello, world"), 5u);
  EXPECT_EQ(common_prefix_length(U"", U"x"), 0u);
}

}  // namespace
}  // namespace kelo::dictation
