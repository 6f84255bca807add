// Stage 2: subtitle credits and outros.
#include <gtest/gtest.h>

#include "text/text_cases.h"
#include "text/transcript_normalizer.h"

using namespace kelo::text;
using kelo::testing::expect_cases;
using kelo::testing::TextCase;

TEST(StripSubtitlePhrases, WholeTextOutrosGiveNothing) {
  const TextCase cases[] = {
      {"", ""},
      {"  \t ", ""},
      {"Thanks for watching!", ""},
      {"…Продолжение следует…", ""},
      {"«Текст видео»", ""},
      {"Subscribe to my channel.", ""},
      {"THANK YOU FOR WATCHING", ""},
      {"— Спасибо за просмотр! —", ""},
      {"Подписывайтесь на канал", ""},
      {"Thanks for watching, everyone", "Thanks for watching, everyone"},
  };
  expect_cases(strip_subtitle_phrases, cases);
}

TEST(StripSubtitlePhrases, LeadingCreditIsCutAtItsSeparatorOrLeavesItsName) {
  const TextCase cases[] = {
      {"Субтитры сделал Иван: привет всем", "привет всем"},
      {"Субтитры подготовил Иван", "Иван"},
      {"Субтитры... да", "да"},
      {"Редактор субтитров", ""},
      {"Субтитры от", ""},
      {"субтитры!", ""},
      {"Subtitles by studio: hello", "hello"},
      {"Субтитры сделал Иван Петров: привет", "привет"},
      // An em dash within the first 36 bytes: what follows the whole dash remains.
      {"Субтитры сделал Иван — спасибо", "спасибо"},
      {"Translated by Anna - see you", "see you"},
      // The feminine phrase applies, not the masculine one that is its beginning.
      {"Субтитры делала Маша", "Маша"},
      {"Текст читал Пётр Иванов", "Пётр Иванов"},
      {"Captions by ACME.", "ACME."},
      // A separator 36 bytes or more into the rest does not count, for any phrase.
      {"Subtitles by the very long studio name of the company: hello",
       "Subtitles by the very long studio name of the company: hello"},
      {"Субтитры сделал Иван Петрович из студии: привет",
       "Субтитры сделал Иван Петрович из студии: привет"},
  };
  expect_cases(strip_subtitle_phrases, cases);
}

TEST(StripSubtitlePhrases, MendedCreditNeedsAWordBoundaryAndTheShapeOfACreditLine) {
  const TextCase cases[] = {
      // A word that only begins with a credit phrase is no credit.
      {"СубтитрыXYZ привет", "СубтитрыXYZ привет"},
      {"Subtitlesque movie night", "Subtitlesque movie night"},
      // Without a separator, more than a short name behind the phrase is the user's sentence.
      {"Subtitles are ready for review", "Subtitles are ready for review"},
      {"Subtitles are ready for re-review", "Subtitles are ready for re-review"},
      {"Movie text was great, really great", "Movie text was great, really great"},
      {"Субтитры сделаны хорошо и вовремя", "Субтитры сделаны хорошо и вовремя"},
      // A hyphen inside a name is no separator.
      {"Subtitles by Jean-Pierre", "Jean-Pierre"},
      // The shapes of a credit line still apply.
      {"Subtitles: the new design", "the new design"},
      {"Субтитры подготовил Иван Петров", "Иван Петров"},
  };
  expect_cases(strip_subtitle_phrases, cases);
}

TEST(StripSubtitlePhrases, ContinuationAndFilmTextInRunningText) {
  const TextCase cases[] = {
      {"Мы начинаем продолжение следует завтра", "Мы начинаем. завтра"},
      {"Привет ПРОДОЛЖЕНИЕ СЛЕДУЕТ мир", "Привет. мир"},
      {"Это текст фильма про войну", "Это текст фильма про войну"},
      {"Конец. текст фильма.", "Конец."},
      {"Конец.текст фильма про войну", "Конец. про войну"},
      {"Мне понравился текст фильма", "Мне понравился"},
  };
  expect_cases(strip_subtitle_phrases, cases);
}

TEST(RemovePhraseIgnoreCase, RemovesWithTrailingMarksAndJoinsAsSentences) {
  struct Case {
    std::string_view text, phrase;
    bool guarded;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Мы начинаем продолжение следует завтра", "продолжение следует", false,
       "Мы начинаем. завтра"},
      {"ПРОДОЛЖЕНИЕ СЛЕДУЕТ", "продолжение следует", false, ""},
      {"Итак продолжение следует... Вторая часть", "продолжение следует", false,
       "Итак. Вторая часть"},
      {"Глава!продолжение следует? да", "продолжение следует", false, "Глава! да"},
      {"Глава — продолжение следует, да", "продолжение следует", false, "Глава — да"},
      {"a продолжение следует b продолжение следует c", "продолжение следует", false, "a. b. c"},
      {"Это текст фильма про войну", "текст фильма", true, "Это текст фильма про войну"},
      {"Конец. текст фильма.", "текст фильма", true, "Конец."},
      {"Конец.текст фильма про войну", "текст фильма", true, "Конец. про войну"},
      {"Конец!\tТекст Фильма:  новый", "текст фильма", false, "Конец! новый"},
      {"Текст фильма интересный", "текст фильма", true, "Текст фильма интересный"},
      // An occurrence that stays stops the removal: later ones stay too.
      {"x текст фильма y.текст фильма z", "текст фильма", true, "x текст фильма y.текст фильма z"},
      {"Хорошо. Текст фильма, а потом Текст фильма про", "текст фильма", true,
       "Хорошо. а потом Текст фильма про"},
      // Matches inside a longer word count, and cuts fall on the right characters even where a
      // character's lower-case form has another length.
      {"İstanbul продолжение следует Ankara", "продолжение следует", false, "İstanbul. Ankara"},
      {"\u212Aelvin ПРОДОЛЖЕНИЕ следует", "продолжение следует", false, "\u212Aelvin"},
      {"суперпродолжение следуетых", "продолжение следует", false, "супер. ых"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remove_phrase_ignore_case(c.text, c.phrase, c.guarded), c.expected)
        << "text: \"" << c.text << "\" guarded: " << c.guarded;
  }
}
