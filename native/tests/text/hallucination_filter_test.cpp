// The hallucination filter and its character filters.
#include <gtest/gtest.h>

#include "text/hallucination_filter.h"
#include "text/text_cases.h"

using namespace kelo::text;
using kelo::testing::expect_cases;
using kelo::testing::TextCase;

namespace {

// Each row pairs a transcript with the verdict the hallucination filter must give, and one helper
// runs a test's rows through it. The first four tests go from empty input through stock answers
// and contained phrases to real dictation that must be kept. The last test checks three character
// filters on their own, with input and output tables.
struct FilterCase {
  std::string_view transcript;
  bool hallucinated;
};

// Every row fails on the same source line, so the message prints the transcript. A failed
// expectation does not stop the loop.
void expect_filter(const std::initializer_list<FilterCase> cases) {
  for (const FilterCase& c : cases) {
    EXPECT_EQ(is_hallucinated_transcript(c.transcript), c.hallucinated)
        << "transcript: \"" << c.transcript << "\"";
  }
}

}  // namespace

TEST(IsHallucinatedTranscript, EmptyAndPunctuationAlone) {
  expect_filter({
      {"", true},
      {" \t\n ", true},
      {"...", true},
      {"—?!", true},
      {"«…»", true},
      {"♪", false},  // reduces to nothing, which is no whole phrase
  });
}

// The whole text has to match: four times "yeah" is a stock answer, while five times is not, and
// "Thank you very much" is kept.
TEST(IsHallucinatedTranscript, StockAnswersWhateverTheirCaseAndPunctuation) {
  expect_filter({
      {"Thank you.", true},
      {"THANK YOU", true},
      {"You! You!", true},
      {"S.", true},
      {"Мм, мм...", true},
      {"Мм", true},
      {"mm", true},
      {"Yeah, yeah, yeah, yeah.", true},
      {"Thanks for watching!", true},
      {"Спасибо за внимание!", true},
      {"Подпишитесь!", true},
      {"Продолжение следует...", true},
      {"ты", false},
      {"Thank you very much", false},
      {"Спасибо за внимание, коллеги", false},
      {"yeah yeah yeah yeah yeah", false},
      {"Danke schön", false},
  });
}

TEST(IsHallucinatedTranscript, ContainedPhrasesThatMakeUpTheTranscript) {
  expect_filter({
      {"[BLANK_AUDIO]", true},
      {"No speech", true},
      {" (no audio detected) ", true},
      {"No audio to transcribe.", true},
      {"There is no audio.", true},
      {"Subtitles by the Amara.org community", true},
      {"amara.org", true},
      {"Субтитры сделал DimaTorzok", true},
      {"Субтитры создал DimaTorzok", true},
      {"Редактор субтитров А.Семкин", true},
      {"Подпишитесь на канал!", true},
      {"Текст фильма", true},
      {"No speech, sorry.", true},
  });
}

TEST(IsHallucinatedTranscript, MendedDictationThatMerelyMentionsAPhraseIsKept) {
  expect_filter({
      {"there is no speech therapist here", false},
      {"There is no speech today", false},
      {"Мне понравился текст фильма, особенно финал", false},
      {"We checked amara.org and two other sites for the subtitles", false},
      {"Ich habe no speech gesagt und dann noch viel mehr erzählt", false},
  });
}

TEST(CharacterFilters, AlphanumericAndDigits) {
  const TextCase spaces[] = {
      {"", ""},
      {"Hello, world! 42", "Hello world 42"},
      {"Привет—мир", "Приветмир"},
      {"½ Ⅻ ²", "½ Ⅻ ²"},
      {"a\tb\nc", "a\tb\nc"},
      {"♪ ok ♪", " ok "},
  };
  // Dropped characters leave no space behind, so the dash in "Привет—мир" fuses the two words.
  // Tabs and line feeds count as spaces.
  expect_cases(keep_alphanumeric_and_spaces, spaces);

  const TextCase alphanumeric[] = {
      {"", ""},
      {"Hello, World!", "helloworld"},
      {"Straße-42", "straße42"},
      {"ÀB C", "àbc"},
      {"Ⅻ", "ⅻ"},
      {"Ёлка!", "ёлка"},
  };
  // This one also lower-cases and drops white space: "ÀB C" gives "àbc".
  expect_cases(keep_alphanumeric, alphanumeric);

  const TextCase digits[] = {
      {"", ""}, {"404 Not Found", "404"}, {"x1", ""}, {"12a3", "12"}, {"٣4", ""}, {"007", "007"},
  };
  // Only the leading run of ASCII digits is kept: "12a3" stops at "a" and gives "12", and "x1"
  // gives nothing.
  expect_cases(keep_ascii_digits, digits);
}
