// Stage 6: sentence and comma repair.
#include <gtest/gtest.h>

#include "text/sentence_repair.h"
#include "text/text_cases.h"

using namespace kelo::text;
using kelo::testing::expect_cases;
using kelo::testing::TextCase;

TEST(RepairSentenceBoundaries, ExamplesAndEdges) {
  const TextCase cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"ßon", "SSon"},
      {"я пришел Однако было поздно", "Я пришел. Однако было поздно"},
      {"он сказал И ушел", "Он сказал и ушел"},
      {"Привет, Как дела", "Привет, как дела"},
      {"Привет, США", "Привет, США"},
      {"привет. как дела", "Привет. как дела"},
      {"Итак — Вот", "Итак — вот"},
      // A capitalised function word is lower-cased after any word, also a single letter.
      {"он сказал Я", "Он сказал я"},
      // Introductory words after ",", "-" or an em dash keep their capital and get no period.
      {"Ну, Конечно", "Ну, Конечно"},
      {"Да- Конечно", "Да- Конечно"},
      {"Да — Конечно", "Да — Конечно"},
      {"Он пришел Наконец, все", "Он пришел. Наконец, все"},
      // Nothing changes behind closing punctuation.
      {"Он сказал; Однако", "Он сказал; Однако"},
      {"Итак: Впрочем", "Итак: Впрочем"},
      {"Он ушёл. Я остался", "Он ушёл. Я остался"},
      {"Правда? Да", "Правда? Да"},
      // Capitals after a comma: all-capital words and one letter stay.
      {"Итак, ПРИВЕТ", "Итак, ПРИВЕТ"},
      {"Итак, Б", "Итак, Б"},
      {"Он пришел, Вчера", "Он пришел, вчера"},
      {"Привет, Ёжик", "Привет, ёжик"},
      {"Он пришел Вчера", "Он пришел Вчера"},
      {"«привет» мир", "«привет» мир"},
      {"Однако, Это", "Однако, это"},
      {"a\n\nb  c\td", "A b c d"},
      // The same rules for every language: a capital after a comma goes.
      {"hello, World", "Hello, world"},
      {"ich glaube, Das stimmt", "Ich glaube, das stimmt"},
      {"yes, I agree", "Yes, I agree"},
  };
  expect_cases(repair_sentence_boundaries, cases);
}

TEST(RepairSentenceBoundaries, WordSetsHoldEveryWordOnce) {
  const auto& introductory = build_introductory_word_set();
  const auto& function_words = build_function_word_set();
  EXPECT_EQ(introductory.size(), 21u);
  EXPECT_EQ(function_words.size(), 191u);
  for (const std::string_view word : {"да", "ну", "нет"}) {
    EXPECT_TRUE(introductory.contains(word)) << word;
    EXPECT_TRUE(function_words.contains(word)) << word;
  }
  EXPECT_TRUE(function_words.contains("её"));
  EXPECT_TRUE(function_words.contains("ее"));
  EXPECT_EQ(&build_function_word_set(), &function_words);
}
