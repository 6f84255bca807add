// Stages 5, 7 and 8: punctuation spacing and token rejoining.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "text/punctuation_spacing.h"
#include "text/text_cases.h"

using namespace kelo::text;
using kelo::testing::expect_cases;
using kelo::testing::TextCase;

// Two stages that work against each other are tested here. The first puts a space after closing
// marks, which also splits tokens such as "file.txt"; the second joins numbers, version prefixes
// and file or domain suffixes again. Tables fix the rules of both. A slower, plainly written copy
// of the rejoining rules is then compared with the real function on pseudo-random input.
TEST(FixPunctuationSpacing, SpacesAroundClosingMarks) {
  const TextCase cases[] = {
      {"", ""},
      {"привет ,мир", "привет, мир"},
      {"да!нет", "да! нет"},
      {"Hallo ;Welt", "Hallo; Welt"},
      {"Ja!Nein?Vielleicht", "Ja! Nein? Vielleicht"},
      {"Straße,Größe", "Straße, Größe"},
      {"a  !", "a!"},
      {"x )", "x)"},
      {"x\t .", "x."},
      {",a", ", a"},  // a closing mark at the start is written
      {"  .", "."},   // an output of white space alone becomes empty
      {"( .", "( ."},
      {"(  ,", "(  ,"},
      {"[ ?", "[ ?"},
      {"— ,", "— ,"},
      {"1, 2", "1, 2"},
      {"Ура!!", "Ура!!"},
      {"x ,, y", "x, y"},
      {"a,,,b", "a, b"},
      {"what?!really", "what?! really"},
  };
  expect_cases(fix_punctuation_spacing, cases);
}

// A mark between two ASCII digits gets no space, so in "3.14.Next" only the second period is
// spaced. Two periods shrink to one, while three or more stay.
TEST(FixPunctuationSpacing, PeriodRunsAndDigitGroups) {
  const TextCase cases[] = {
      {"Wait...what", "Wait...what"},
      {"Wait...What", "Wait...What"},  // no space after "..." even before a letter
      {"Hm..right", "Hm.right"},
      {"....", "...."},
      {"Wait ...", "Wait..."},
      {"3.14", "3.14"},
      {"12:30", "12:30"},
      {"1,5", "1,5"},
      {"1 .5", "1.5"},
      {"Ende.2", "Ende. 2"},
      {"a,2", "a, 2"},
      {"1:b", "1: b"},
      {"3.14.Next", "3.14. Next"},
      {"file.txt", "file. txt"},
      {"v2.5-beta", "v2.5-beta"},
      {"٣.٤", "٣. ٤"},  // only ASCII digits hold a number together
  };
  expect_cases(fix_punctuation_spacing, cases);
}

// Any digit, mark, digit sequence is joined whatever it means, so the list "1, 2, 3" becomes
// "1,2,3".
TEST(RejoinSplitTokens, DigitGroups) {
  const TextCase cases[] = {
      {"", ""},
      {"3. 14", "3.14"},
      {"3 . 14", "3.14"},
      {"3 .14", "3.14"},
      {"10: 30", "10:30"},
      {"1, 2, 3", "1,2,3"},
      {"1 : 2 : 3", "1:2:3"},
      {"Version 2 . 0 . 1", "Version 2.0.1"},
      {"12 ,5 Euro", "12,5 Euro"},
      {"1,5", "1,5"},
      {"1. Пункт", "1. Пункт"},
      {"Schritt 1. 2 Eier", "Schritt 1.2 Eier"},
      {"3.  14", "3.14"},
      {"3\t. 14", "3\t. 14"},  // only spaces are skipped
  };
  expect_cases(rejoin_split_tokens, cases);
}

// The "v" must start a word and be followed by exactly one space and a digit; "av 2" and "v  2"
// stay.
TEST(RejoinSplitTokens, VersionPrefix) {
  const TextCase cases[] = {
      {"версия v 2.5", "версия v2.5"},
      {"v 1", "v1"},
      {"V 10 ist da", "V10 ist da"},
      {"see (v 3)", "see (v3)"},
      {"«v 2»", "«v2»"},
      {"'v 4'", "'v4'"},
      {"av 2", "av 2"},
      {"v  2", "v  2"},
      {"v x", "v x"},
  };
  expect_cases(rejoin_split_tokens, cases);
}

// Suffixes match in lower case only and must end at the text's end or at a mark or space, so
// "json5" is left alone. "Größe. txt" is joined because its last letter is ASCII.
TEST(RejoinSplitTokens, FileAndDomainSuffixes) {
  const TextCase cases[] = {
      {"main. rs", "main.rs"},
      {"example. com,", "example.com,"},
      {"Вот. py", "Вот. py"},  // the letter before is not ASCII
      {"Maß. txt", "Maß. txt"},
      {"Größe. txt", "Größe.txt"},
      {"data. json5", "data. json5"},
      {"Report. PDF", "Report. PDF"},
      {"data. json", "data.json"},
      {"x. tsx", "x.tsx"},
      {"site. io)", "site.io)"},
      {"report. pdf!", "report.pdf!"},
      {"node. js-based", "node.js-based"},
      {"say \"a. rs\"", "say \"a.rs\""},
      {"open config. yaml and run. sh now", "open config.yaml and run.sh now"},
      {"x. ts. rs", "x.ts.rs"},
      {"end. ai", "end.ai"},  // at the very end of the text
      {". com", ". com"},     // nothing before the period
  };
  expect_cases(rejoin_split_tokens, cases);
}

namespace {

// The rejoining rules written out the plain way (a character pass per mark until nothing changes,
// a scan per suffix in list order), to hold the faster forms to the same results.
std::string reference_digit_pass(const std::string& text, char mark, bool& changed) {
  const auto digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out += c;
    if (c < '0' || c > '9') continue;
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || text[j] != mark) continue;
    std::size_t k = j + 1;
    while (k < text.size() && text[k] == ' ') ++k;
    // A mark that is already tight must be skipped. Counting "3.14" as a change would keep the
    // caller's loop running for ever.
    if (!digit(k) || (j == i && k == j + 1)) continue;
    out += mark;
    out += text[k];
    // The copied digit is passed over and cannot start another join in this pass. "1, 2, 3"
    // becomes "1,2, 3" first and "1,2,3" in the next pass.
    i = k + 1;
    changed = true;
  }
  return out;
}

std::string reference_rejoin(std::string text) {
  for (const char mark : {'.', ',', ':'}) {
    bool changed = true;
    // This ends because each pass that reports a change has removed at least one space.
    while (changed) {
      changed = false;
      text = reference_digit_pass(text, mark, changed);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the openers that the random pieces contain are listed; "«" and "'" are covered by the
    // version prefix table.
    const bool starts = i == 0 || text[i - 1] == ' ' || text[i - 1] == '(' || text[i - 1] == '"';
    out += text[i];
    if ((text[i] == 'v' || text[i] == 'V') && starts && i + 2 < text.size() && text[i + 1] == ' ' &&
        text[i + 2] >= '0' && text[i + 2] <= '9') {
      // Skips the single space, so the digit follows the "v" directly in the next round.
      ++i;
    }
  }
  text = out;
  const char* const suffixes[] = {"rs", "ts", "tsx", "js", "json", "tar", "txt", "onnx", "sh"};
  // A suffix that begins another does no harm: ". ts" is found in ". tsx", but the "x" behind it
  // fails the end check, and "tsx" gets its own turn.
  for (const std::string suffix : suffixes) {
    const std::string pattern = ". " + suffix;
    out.clear();
    std::size_t from = 0;
    for (std::size_t found = text.find(pattern); found != std::string::npos;
         found = text.find(pattern, found + pattern.size())) {
      const std::size_t end = found + pattern.size();
      // The cast is needed because passing a negative char to isalnum is undefined, and bytes of
      // non-ASCII letters can be negative.
      const bool before = found > 0 && std::isalnum(static_cast<unsigned char>(text[found - 1]));
      const bool after = end == text.size() ||
                         std::string_view(".,:-()\" ").find(text[end]) != std::string_view::npos;
      if (before && after) {
        // Copies up to and including the period and leaves out the space. For "main. rs", found is
        // 4, so five characters are copied, "rs" is added and from becomes 8.
        out.append(text, from, found + 1 - from);
        out += suffix;
        from = end;
      }
    }
    // Adds the rest after the last join, or the whole text if nothing was joined.
    out.append(text, from, std::string::npos);
    text = out;
  }
  return text;
}

}  // namespace

TEST(RejoinSplitTokens, AgreesWithThePlainFormOfItsRules) {
  // The space is listed twice to make it likelier, and ". " raises the chance of a split suffix. A
  // new piece that is a suffix must also be in the reference list.
  const char* const pieces[] = {"1",   "22",   "9",  " ",  " ",  ".",   ". ", ",",    ":",
                                "v",   "V",    "(",  "\"", "rs", "tsx", "js", "json", "tar",
                                "txt", "onnx", "sh", "ab", "x",  "ts",  "ok"};
  std::uint32_t seed = 145;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t length = 1 + seed % 12;
    for (std::size_t i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      text += pieces[(seed >> 8) % std::size(pieces)];
    }
    ASSERT_EQ(rejoin_split_tokens(text), reference_rejoin(text)) << "input: \"" << text << "\"";
  }
}
