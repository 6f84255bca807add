// Stage 2 of the normaliser: the credits and outros of subtitled video that recognisers produce on
// silence.
#include <array>
#include <optional>

#include "text/transcript_normalizer.h"
#include "text/unicode_text.h"

namespace kelo::text {
namespace {

using namespace unicode;

// A text that is nothing but one of these (edge punctuation aside) is dropped.
constexpr std::array<std::string_view, 13> kWholeTextPhrases = {
    "to be continued",         "субтитры",        "thanks for watching", "текст видео",
    "thank you for watching",  "текст фильма",    "конец фильма",        "subscribe to my channel",
    "ставьте лайки",           "автор субтитров", "спасибо за просмотр", "продолжение следует",
    "подписывайтесь на канал",
};

// Credits that open a text. A phrase stands before every shorter phrase that is its beginning, so
// the longest one that matches applies.
constexpr std::array<std::string_view, 27> kLeadingPhrases = {
    "текст фильма",
    "текст видео",
    "текст аудио",
    "текст записи",
    "текст диалога",
    "продолжение следует",
    "субтитры созданы",
    "субтитры делала",
    "субтитры делал",
    "субтитры сделал",
    "субтитры подготовила",
    "субтитры подготовил",
    "субтитры добавлены",
    "субтитры от",
    "субтитры",
    "автор субтитров",
    "перевод субтитров",
    "редактор субтитров",
    "текст читал",
    "текст читает",
    "текст предоставил",
    "subtitles by",
    "subtitles",
    "translated by",
    "captions by",
    "movie text",
    "video text",
};

// A separator this close behind a credit phrase ends the credit ("Субтитры сделал Иван: ...").
constexpr std::size_t kCreditSeparatorMaxOffset = 36;
// Without a separator, only a name this short can be the rest of a credit line; longer text after
// a word like "Subtitles" is the user's own sentence.
constexpr std::size_t kCreditNameMaxWords = 2;

bool is_phrase_mark(char32_t c) {
  return c == U'!' || c == U',' || c == U'-' || c == U'.' || c == U':' || c == U'?' ||
         c == kEllipsis || c == kEmDash;
}

bool is_space_or_tab(char32_t c) { return c == U' ' || c == U'\t'; }

std::string_view trim_edge_chars(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_edge_trim_char(next_char(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t previous = end;
    if (!is_edge_trim_char(previous_char(text, previous))) break;
    end = previous;
  }
  return text.substr(start, end - start);
}

bool all_edge_chars(std::string_view text) { return trim_edge_chars(text).empty(); }

// Offset of the first character at or after `i` that `skip` does not accept.
template <typename Pred>
std::size_t skip_while(std::string_view text, std::size_t i, Pred skip) {
  while (i < text.size()) {
    std::size_t next = i;
    if (!skip(next_char(text, next))) break;
    i = next;
  }
  return i;
}

// The first ":", "-" or em dash of a credit's rest that separates (a hyphen inside a word such as
// "Jean-Pierre" does not); npos when none. `length` receives the separator's byte length.
std::size_t find_credit_separator(std::string_view rest, std::size_t& length) {
  char32_t before = 0;
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t at = i;
    const char32_t c = next_char(rest, i);
    if (c == U':' || c == kEmDash) {
      length = i - at;
      return at;
    }
    if (c == U'-') {
      std::size_t after = i;
      const bool inside_word =
          is_alphanumeric(before) && i < rest.size() && is_alphanumeric(next_char(rest, after));
      if (!inside_word) {
        length = 1;
        return at;
      }
    }
    before = c;
  }
  return std::string_view::npos;
}

enum class Credit { kNotApplied, kWholeText, kRest };

// Applies one leading phrase whose lower-case form the text starts with; `end` is where the
// phrase ends in `text`. On kRest, `rest` is what remains of the text.
Credit apply_leading_phrase(std::string_view text, std::size_t end, std::string_view& rest_out) {
  // A credit is a phrase of its own: "Субтитрыxyz" or "Subtitlesque" is not one.
  if (!is_word_boundary(text, end)) return Credit::kNotApplied;
  const std::string_view rest = trim_start(text.substr(end));
  if (rest.empty() || all_edge_chars(rest)) return Credit::kWholeText;

  if (is_phrase_mark(first_char(rest))) {
    const std::size_t from =
        skip_while(rest, 0, [](char32_t c) { return is_phrase_mark(c) || is_space_or_tab(c); });
    rest_out = trim(rest.substr(from));
    return rest_out.empty() ? Credit::kWholeText : Credit::kRest;
  }

  std::size_t separator_length = 0;
  const std::size_t separator = find_credit_separator(rest, separator_length);
  if (separator == std::string_view::npos) {
    // The shape of a credit line without a separator is the phrase followed by a short name.
    if (count_words(rest) > kCreditNameMaxWords) return Credit::kNotApplied;
    rest_out = trim(rest);
    return rest_out.empty() ? Credit::kWholeText : Credit::kRest;
  }
  if (separator >= kCreditSeparatorMaxOffset) return Credit::kNotApplied;
  rest_out = trim_start(rest.substr(separator + separator_length));
  return rest_out.empty() ? Credit::kWholeText : Credit::kRest;
}

// remove_phrase_ignore_case on `text`, whose lower-cased copy the caller may already have made.
std::string remove_phrase(std::string_view text, std::string_view phrase, bool guarded,
                          const LowerCasedText* lower_of_text) {
  std::string current;  // holds the text once something was removed
  std::string_view view = text;
  std::optional<LowerCasedText> fresh;
  const LowerCasedText* lower = lower_of_text;
  while (!phrase.empty()) {
    if (lower == nullptr) lower = &fresh.emplace(view);
    const std::size_t found = lower->text().find(phrase);
    if (found == std::string::npos) break;
    const std::size_t start = lower->original_offset(found);
    const std::size_t end = lower->original_offset(found + phrase.size());
    lower = nullptr;

    const std::size_t after = skip_while(view, end, is_space_or_tab);
    if (guarded && after < view.size() && !is_phrase_mark(first_char(view.substr(after)))) {
      // A word follows: only a sentence-initial occurrence is a credit.
      if (start == 0) break;
      const char before = view[start - 1];
      if (before != '\n' && before != '!' && before != '.' && before != '?') break;
    }
    const std::size_t removed_to =
        skip_while(view, after, [](char32_t c) { return is_phrase_mark(c) || is_space_or_tab(c); });
    const std::string_view prefix = trim_end(view.substr(0, start));
    const std::string_view tail = trim_start(view.substr(removed_to));

    std::string joined;
    if (prefix.empty()) {
      joined = tail;
    } else if (tail.empty()) {
      joined = prefix;
    } else {
      const char32_t last = last_char(prefix);
      const bool ends_sentence =
          last == U'\n' || last == U'!' || last == U'.' || last == U'?' || last == kEmDash;
      joined.reserve(prefix.size() + tail.size() + 2);
      joined += prefix;
      joined += ends_sentence ? " " : ". ";
      joined += tail;
    }
    fresh.reset();
    current = std::move(joined);
    view = current;
  }
  return view.data() == text.data() ? std::string(text) : std::move(current);
}

}  // namespace

std::string remove_phrase_ignore_case(std::string_view text, std::string_view phrase,
                                      bool guarded) {
  return remove_phrase(text, phrase, guarded, nullptr);
}

std::string strip_subtitle_phrases(std::string_view input) {
  std::string_view text = trim(input);
  if (text.empty()) return {};
  const LowerCasedText lower(text);
  const std::string_view core = trim_edge_chars(lower.text());
  for (const std::string_view phrase : kWholeTextPhrases) {
    if (core == phrase) return {};
  }

  std::string_view rest = text;
  for (const std::string_view phrase : kLeadingPhrases) {
    if (lower.text().compare(0, phrase.size(), phrase) != 0) continue;
    const Credit credit = apply_leading_phrase(text, lower.original_offset(phrase.size()), rest);
    if (credit == Credit::kWholeText) return {};
    if (credit == Credit::kRest) break;  // only one leading phrase is ever applied
    rest = text;
  }

  // The lower-cased copy made above serves the removals as long as nothing was cut.
  const bool whole = rest.size() == text.size();
  std::string out = remove_phrase(rest, "продолжение следует", false, whole ? &lower : nullptr);
  const bool unchanged = whole && out.size() == text.size();
  out = remove_phrase(out, "текст фильма", true, unchanged ? &lower : nullptr);
  return trimmed(std::move(out));
}

}  // namespace kelo::text
