// The whole pipeline: examples in every language the rules meet, the output invariants and use
// from several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "text/transcript_normalizer.h"
#include "util/utf8.h"

using namespace kelo::text;

namespace {

// Raw transcripts are run through the complete normaliser and compared with the exact text
// expected. One table of examples serves three tests: plain comparison, independence from the
// language argument, and calls from several threads at once. A fourth test builds pseudo-random
// texts from fragments and checks only properties that every output must have, and a fifth feeds
// in broken UTF-8.
struct PipelineCase {
  std::string_view raw;
  std::string_view normalized;
};

// A row added here is also run with every language and in every thread. Some rows need several
// stages: "example.com,then" is first spaced to "example. com, then", and rejoining then closes
// the gap before "com".
const PipelineCase kPipelineCases[] = {
    {"", ""},
    {"   \n\t ", ""},
    // Noise tags and subtitle phrases.
    {"[Music]", ""},
    {"(смех)", ""},
    {"[Музыка] [Applause]", ""},
    {"[MUSIC]", "[MUSIC]"},
    {"Thanks for watching!", ""},
    {"…Продолжение следует…", ""},
    {"Subtitles by studio: hello", "Hello"},
    {"Субтитры сделал Иван: привет всем", "Привет всем"},
    {"Субтитры подготовил Иван", "Иван"},
    {"Субтитры... да", "Да"},
    {"Редактор субтитров", ""},
    {"Субтитры делала Маша", "Маша"},
    {"Мы начинаем продолжение следует завтра", "Мы начинаем. завтра"},
    {"Это текст фильма про войну", "Это текст фильма про войну"},
    {"Конец. текст фильма.", "Конец."},
    {"[Музыка] Я.. я пришёл", "Я пришёл"},
    // The mended credit rule keeps a dictation that only starts like a credit.
    {"Subtitles are ready for review", "Subtitles are ready for review"},
    {"субтитрыXYZ привет", "СубтитрыXYZ привет"},
    // Line breaks, repeats, spacing.
    {"line one\nline two\n\n\nline three", "Line one line two line three"},
    {"erste Zeile\r\nzweite Zeile", "Erste Zeile zweite Zeile"},
    {"Я... я... я думаю", "Я думаю"},
    {"привет ,мир", "Привет, мир"},
    {"Hallo ,wie geht's?Gut", "Hallo, wie geht's? Gut"},
    {"Wait...what", "Wait...what"},
    {"  so   many\t\tspaces  ", "So many spaces"},
    // Sentence repair.
    {"я пришел Однако было поздно", "Я пришел. Однако было поздно"},
    {"он сказал И ушел", "Он сказал и ушел"},
    {"straße ist gesperrt", "Straße ist gesperrt"},
    {"ßon", "SSon"},
    // Numbers, versions and file names split by the spacing and joined again.
    {"версия v 2.5", "Версия v2.5"},
    {"открой файл main.rs и config.json", "Открой файл main.rs и config.json"},
    {"встреча в 12:30, потом обед", "Встреча в 12:30, потом обед"},
    {"The value is 3.14.Next", "The value is 3.14. Next"},
    {"Pi ist 3 , 14 und e ist 2 . 71", "Pi ist 3,14 und e ist 2.71"},
    {"visit example.com,then run setup.sh", "Visit example.com, then run setup.sh"},
    {"Вот.py", "Вот. py"},
};

// Fragments whose combinations reach every stage, white space of every kind included.
const char* const kFragments[] = {
    "привет",
    "Однако",
    "И",
    "hello",
    "World",
    "Straße",
    "ß",
    "3",
    ".",
    ",",
    ":",
    ";",
    "!",
    "?",
    "..",
    "...",
    "…",
    "—",
    "-",
    "(",
    ")",
    "[Music]",
    "(смех)",
    "v",
    "2",
    "txt",
    "main",
    "\n",
    "\r\n",
    "\r",
    "\t",
    " ",
    "  ",
    "\u00A0",
    "\u2028",
    "\u3000",
    "продолжение следует",
    "текст фильма",
    "Субтитры",
    "subtitles by",
    "«",
    "»",
    "\"",
    "'",
    "İ",
    "ǆ",
};

// The seed is taken by reference and moves on with each piece, so successive calls give different
// texts. The piece count, 1 to 24, comes from the seed as it stands on entry: 20 gives 21 pieces.
std::string random_text(std::uint32_t& seed) {
  std::string text;
  const std::size_t pieces = 1 + seed % 24;
  for (std::size_t i = 0; i < pieces; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined and keeps the sequence the same
    // on every platform.
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the index is taken.
    text += kFragments[(seed >> 8) % std::size(kFragments)];
  }
  return text;
}

}  // namespace

TEST(NormalizeTranscript, Examples) {
  for (const PipelineCase& c : kPipelineCases) {
    EXPECT_EQ(normalize_transcript(c.raw, "auto"), c.normalized) << "raw: \"" << c.raw << "\"";
  }
}

TEST(NormalizeTranscript, LanguageDoesNotChangeTheResult) {
  for (const PipelineCase& c : kPipelineCases) {
    // The reference is the "auto" result and not the table's text, so a wrong example fails in the
    // test above and not here as well.
    const std::string reference = normalize_transcript(c.raw, "auto");
    for (const std::string_view language : {"ru", "en", "de", "", "xx-unknown"}) {
      EXPECT_EQ(normalize_transcript(c.raw, language), reference) << language;
    }
  }
}

TEST(NormalizeTranscript, OutputNeverHoldsLineFeedTabOrDoubleSpace) {
  // A fixed start value gives the same 5000 texts in every run, so a failure can be repeated.
  std::uint32_t seed = 20;
  for (int i = 0; i < 5000; ++i) {
    const std::string raw = random_text(seed);
    const std::string out = normalize_transcript(raw, "auto");
    // ASSERT ends the test at the first bad text, which keeps one defect from printing thousands
    // of failures.
    ASSERT_EQ(out.find('\n'), std::string::npos) << "raw: \"" << raw << "\" out: \"" << out << "\"";
    ASSERT_EQ(out.find('\t'), std::string::npos) << "raw: \"" << raw << "\" out: \"" << out << "\"";
    ASSERT_EQ(out.find("  "), std::string::npos) << "raw: \"" << raw << "\" out: \"" << out << "\"";
    // Stages that cut or change case by byte offset could split a multi-byte character; this check
    // would show it.
    ASSERT_TRUE(kelo::util::is_valid_utf8(out)) << "raw: \"" << raw << "\"";
  }
}

TEST(NormalizeTranscript, DamagedUtf8IsReadAsReplacementCharacters) {
  // 0xC3 opens a two-byte sequence, but a space follows. The lone byte becomes one U+FFFD, the
  // space survives, and the later stages still capitalise and fix the comma.
  EXPECT_EQ(normalize_transcript("hallo \xC3 welt ,ok", "de"), "Hallo \uFFFD welt, ok");
  // Neither byte can occur in UTF-8, and each gets its own replacement character.
  EXPECT_EQ(normalize_transcript("\xFF\xFE", "de"), "\uFFFD\uFFFD");
}

TEST(NormalizeTranscript, SameResultsFromSeveralThreadsAtOnce) {
  std::vector<std::string> expected;
  for (const PipelineCase& c : kPipelineCases) expected.emplace_back(c.normalized);
  // One counter per thread, sized before any thread starts, so no two threads write the same
  // element and no lock is needed.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < std::size(kPipelineCases); ++i) {
          if (normalize_transcript(kPipelineCases[i].raw, "ru") != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // Joining comes before the counters are read: it makes the threads' writes visible here, and
  // destroying a thread that is still joinable would end the program.
  for (auto& thread : threads) thread.join();
  for (const int count : mismatches) EXPECT_EQ(count, 0);
}
