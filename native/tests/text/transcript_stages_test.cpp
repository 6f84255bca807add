// Stages 1, 3 and 4 of the normaliser and its character classes.
#include <gtest/gtest.h>

#include "text/text_cases.h"
#include "text/transcript_normalizer.h"
#include "text/unicode_text.h"

using namespace kelo::text;
using kelo::testing::expect_cases;
using kelo::testing::TextCase;

TEST(StripNoiseTags, RemovesTheFourFormsOfEveryTagAndNothingElse) {
  const TextCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"[Music]", ""},
      {"(смех)", ""},
      {"  [Шепот]  ", ""},
      {"(Applause)(аплодисменты)", ""},
      {"[Background noise] hello", "hello"},
      // The spaces around a removed tag stay; later stages collapse them.
      {"Привет [Музыка] мир", "Привет  мир"},
      {"Hallo [Husten] Welt (cough)", "Hallo [Husten] Welt"},
      {"x[music]y", "xy"},
      // Case-sensitive: only the tag and its capitalised form count.
      {"[MUSIC]", "[MUSIC]"},
      {"*music*", "*music*"},
      {"[ Music ]", "[ Music ]"},
      {"[Laughter]", ""},
      {"[LAUGHTER] ok", "[LAUGHTER] ok"},
      // "[Music]" goes first, which leaves a "[music]" for the next form.
      {"[[Music]music]", ""},
      {"(тишина) [Silence] (вздох) [Sigh] [кашель] (Crying) (плач) [whispering]", ""},
  };
  expect_cases(strip_noise_tags, cases);
}

TEST(NormalizeLineBreaks, SingleBreaksBecomeSpacesAndBlankLinesAtMostTwoBreaks) {
  const TextCase cases[] = {
      {"", ""},
      {"  ein Satz  ", "ein Satz"},
      {"a\nb", "a b"},
      {"a\r\nb", "a b"},
      {"a\rb", "a b"},
      {"a \n  b", "a b"},
      {"a\n\nb", "a\nb"},
      {"a\n \nb", "a\nb"},
      {"a\r\n\r\nb", "a\nb"},
      {"a\n\n\nb", "a\n\nb"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"\n\nпривет\n", "привет"},
      {"erste Zeile\nzweite Zeile\n\ndritte", "erste Zeile zweite Zeile\ndritte"},
  };
  expect_cases(normalize_line_breaks, cases);
}

TEST(CollapseStutteredRepeats, AWordTrailingOffInPeriodsGivesWayToItsRepeat) {
  const TextCase cases[] = {
      {"", ""},
      {"Я... я... я думаю", "я думаю"},
      {"Hello.. hello", "hello"},
      {"Hello, hello", "Hello, hello"},
      {"да… да", "да… да"},  // the ellipsis character is not two periods
      {"Ich.. ich.. ICH bin", "ICH bin"},
      {"Müller... «müller»", "«müller»"},
      {"Straße.. STRASSE", "Straße.. STRASSE"},  // lower-cased, not case-folded
      {"... ... x", "... ... x"},                // punctuation alone is no word
      {"word", "word"},
      {"  word  ", "  word  "},  // one word: the input as it was
      {"a  b\tc\nd", "a b c d"},
      {"no.. yes", "no.. yes"},
  };
  expect_cases(collapse_stuttered_repeats, cases);
}

TEST(CharacterClasses, EdgeTrimAndWordPunctuation) {
  for (const char32_t c : {U'!', U'/', U'@', U'[', U'`', U'{', U'~', U'—', U'«', U'»'}) {
    EXPECT_TRUE(is_edge_trim_char(c)) << static_cast<unsigned>(c);
    EXPECT_TRUE(is_word_punctuation(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U' ', U'\t', U'\r', U'\n', U'…'}) {
    EXPECT_TRUE(is_edge_trim_char(c)) << static_cast<unsigned>(c);
    EXPECT_FALSE(is_word_punctuation(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'a', U'Z', U'0', U'я', U'\u00A0', U'–', U'„', U'♪'}) {
    EXPECT_FALSE(is_edge_trim_char(c)) << static_cast<unsigned>(c);
    EXPECT_FALSE(is_word_punctuation(c)) << static_cast<unsigned>(c);
  }
}

TEST(CapitalizeFirstLetter, FullUpperCaseMappingOfTheFirstCharacterOnly) {
  const TextCase cases[] = {
      {"", ""},         {"ßa", "SSa"},        {"привет мир", "Привет мир"},
      {"élan", "Élan"}, {"ǆungla", "Ǆungla"}, {"ŉx", "ʼNx"},
      {"1abc", "1abc"}, {"«да»", "«да»"},     {"ALREADY", "ALREADY"},
  };
  expect_cases(capitalize_first_letter, cases);
}

TEST(UnicodeText, WordBoundariesFollowTheUnicodeRules) {
  using kelo::text::unicode::is_word_boundary;
  EXPECT_TRUE(is_word_boundary("Subtitles are", 9));
  EXPECT_TRUE(is_word_boundary("subtitles.", 9));
  EXPECT_TRUE(is_word_boundary("subtitles", 9));
  EXPECT_FALSE(is_word_boundary("Subtitlesque", 9));
  EXPECT_FALSE(is_word_boundary("СубтитрыXYZ", 16));
  EXPECT_FALSE(is_word_boundary("субтитры2", 16));
  EXPECT_TRUE(is_word_boundary("субтитры: x", 16));
}

TEST(UnicodeText, LowerCasedCopyMapsOffsetsBackAcrossLengthChanges) {
  using kelo::text::unicode::LowerCasedText;
  // "İ" (2 bytes) lower-cases to "i" and a combining dot (3 bytes); the Kelvin sign (3 bytes) to
  // "k".
  const LowerCasedText lower("İx\u212Ay");
  EXPECT_EQ(lower.text(), "i\u0307xky");
  EXPECT_EQ(lower.original_offset(0), 0u);
  EXPECT_EQ(lower.original_offset(3), 2u);  // "x"
  EXPECT_EQ(lower.original_offset(1), 2u);  // inside the lower-case form of "İ": its end
  EXPECT_EQ(lower.original_offset(4), 3u);  // the Kelvin sign
  EXPECT_EQ(lower.original_offset(5), 6u);  // "y"
  EXPECT_EQ(lower.original_offset(6), 7u);  // the end
}
