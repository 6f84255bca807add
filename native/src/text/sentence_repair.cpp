/*
 * Rebuilds a text word by word, deciding for a capitalised word whether it starts a sentence,
 * continues one or stays as it came. The decision rests on the word and on how the output word
 * before it ends, so the growing output and the start of its last word are the state carried from
 * word to word. Words are looked up in two constant sets by a key that is lower-case and has no
 * marks at its edges. What is written is the word itself, changed at most in its first character.
 */
#include "text/sentence_repair.h"

#include "text/unicode_text.h"

namespace kelo::text {
namespace {

using namespace unicode;

// Words that open a new sentence when a recogniser capitalises them mid-sentence.
constexpr std::string_view kIntroductoryWords[] = {
    "иногда",      "однако",        "кроме",          "затем",         "потом",
    "сейчас",      "теперь",        "кстати",         "наверное",      "возможно",
    "конечно",     "впрочем",       "наконец",        "действительно", "видимо",
    "оказывается", "следовательно", "соответственно", "нет",           "да",
    "ну",
};

// Words that never start a sentence of their own: a capital on them is a recogniser's mistake.
constexpr std::string_view kFunctionWords[] = {
    "и",        "что",     "то",      "если",      "или",     "но",      "либо",    "а",
    "да",       "не",      "ни",      "как",       "также",   "тоже",    "хотя",    "чтобы",
    "потому",   "отчего",  "зачем",   "почему",    "который", "которая", "которое", "которые",
    "которого", "которой", "которым", "которых",   "в",       "во",      "на",      "с",
    "со",       "к",       "ко",      "по",        "из",      "изо",     "от",      "ото",
    "до",       "для",     "без",     "безо",      "под",     "подо",    "над",     "надо",
    "о",        "об",      "обо",     "у",         "при",     "про",     "через",   "сквозь",
    "между",    "среди",   "после",   "вместо",    "около",   "это",     "эта",     "этот",
    "эти",      "этого",   "этой",    "этом",      "этих",    "этим",    "этими",   "тот",
    "та",       "те",      "того",    "той",       "тех",     "тем",     "теми",    "том",
    "я",        "ты",      "он",      "она",       "оно",     "они",     "мы",      "вы",
    "меня",     "тебя",    "его",     "ее",        "её",      "их",      "нас",     "вас",
    "мне",      "тебе",    "ему",     "ей",        "им",      "нам",     "вам",     "мной",
    "тобой",    "ею",      "ими",     "нами",      "вами",    "мой",     "моя",     "мое",
    "моё",      "мои",     "твой",    "твоя",      "твое",    "твоё",    "твои",    "наш",
    "наша",     "наше",    "наши",    "ваш",       "ваша",    "ваше",    "ваши",    "свой",
    "своя",     "свое",    "своё",    "свои",      "сам",     "сама",    "само",    "сами",
    "себя",     "себе",    "собой",   "все",       "всё",     "весь",    "вся",     "всего",
    "всей",     "всем",    "всеми",   "всех",      "только",  "уже",     "еще",     "ещё",
    "лишь",     "даже",    "ведь",    "вот",       "вон",     "ну",      "же",      "ли",
    "бы",       "где",     "куда",    "откуда",    "когда",   "тогда",   "там",     "тут",
    "здесь",    "просто",  "пойми",   "хоть",      "вдруг",   "разве",   "неужели", "никак",
    "один",     "одна",    "одно",    "одни",      "одного",  "одной",   "одним",   "одних",
    "много",    "мало",    "немного", "несколько", "больше",  "меньше",  "нет",
};

// The word must not be empty, since back() reads its last byte. One byte is enough to test in
// UTF-8, because an ASCII mark never occurs inside a multi-byte character. A comma is not among
// the marks, so a capital after "да," is still examined.
bool ends_with_closing_punctuation(std::string_view word) {
  const char last = word.back();
  return last == '!' || last == '.' || last == ':' || last == '?' || last == ';';
}

// Compares the whole byte sequence of the dash, so a dash that stands alone as a word matches too.
bool ends_with_em_dash(std::string_view word) { return word.ends_with(kEmDashUtf8); }

// The word lower-cased, with everything that is not a letter cut from both ends ("Однако," gives
// "однако").
std::string word_key(std::string_view word) {
  // Lower-casing comes first because it can change byte lengths; both cuts are then measured on
  // the lowered copy.
  const std::string lower = lower_case(word);
  const std::string_view view(lower);
  std::size_t start = 0;
  while (start < view.size()) {
    std::size_t next = start;
    if (is_alphabetic(next_char(view, next))) break;
    start = next;
  }
  // For a word without letters, such as "12", start is already at the end: nothing is cut here and
  // the key is empty, which neither set holds.
  std::size_t end = view.size();
  while (end > start) {
    std::size_t previous = end;
    if (is_alphabetic(previous_char(view, previous))) break;
    end = previous;
  }
  // Marks between letters stay, so "Как-то" gives "как-то" and does not match "как". The result is
  // a copy because the view points into a local string.
  return std::string(view.substr(start, end - start));
}

// Tells an ordinary capitalised word from an abbreviation: "Москва" gives true, "США" gives false.
// Digits and marks do not count as letters here.
bool has_non_uppercase_letter(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const char32_t c = next_char(word, i);
    if (is_alphabetic(c) && !is_uppercase(c)) return true;
  }
  return false;
}

// Counts characters, not bytes: "Я" takes two bytes, but its first character covers both, so the
// result is false.
bool has_two_chars(std::string_view word) { return first_char_length(word) < word.size(); }

}  // namespace

// The views point at string literals, which live as long as the program, so the set owns no text.
const std::unordered_set<std::string_view>& build_introductory_word_set() {
  static const std::unordered_set<std::string_view> words(std::begin(kIntroductoryWords),
                                                          std::end(kIntroductoryWords));
  return words;
}

// Shares "нет", "да" and "ну" with the introductory set, so it matters which set is asked first.
const std::unordered_set<std::string_view>& build_function_word_set() {
  static const std::unordered_set<std::string_view> words(std::begin(kFunctionWords),
                                                          std::end(kFunctionWords));
  return words;
}

// For example, "мы ушли Однако Он остался" gives "Мы ушли. Однако он остался": the first word is
// upper-cased, "Однако" gets a period before it, and "Он" is lowered as a function word.
std::string repair_sentence_boundaries(std::string_view text) {
  if (trim(text).empty()) return {};
  const auto& introductory = build_introductory_word_set();
  const auto& function_words = build_function_word_set();

  std::string out;
  out.reserve(text.size() + 16);
  std::size_t previous_start = 0;  // where the last output word begins
  for_each_word(text, [&](std::string_view word) {
    if (out.empty()) {
      out = with_first_upper(word);
      return;
    }
    // This view into out is valid only until the next append, which is why the tests on it finish
    // before anything is written.
    const std::string_view previous = std::string_view(out).substr(previous_start);
    std::string lowered;  // set when the word goes out with its first character lower-cased
    bool period_before = false;
    // Behind a closing mark a capital is left alone. A word that opens with a quote or a bracket
    // fails the upper-case test and also passes unchanged.
    if (!ends_with_closing_punctuation(previous) && is_uppercase(first_char(word))) {
      const std::string key = word_key(word);
      // Asked before the function words, so a capitalised "Нет" after a bare word gets a period
      // instead of a small letter.
      if (introductory.contains(key)) {
        period_before =
            !previous.ends_with(',') && !previous.ends_with('-') && !ends_with_em_dash(previous);
      } else if (function_words.contains(key)) {
        lowered = with_first_lower(word);
      } else if ((previous.ends_with(',') || ends_with_em_dash(previous)) &&
                 has_non_uppercase_letter(word) && has_two_chars(word)) {
        // With "Москва — Столица" the previous word is the dash, so "столица" goes out; "США" in
        // the same place keeps its capitals.
        lowered = with_first_lower(word);
      }
    }
    if (period_before) out += '.';
    out += ' ';
    // Set after the space is added, so the next word is judged against this word alone.
    previous_start = out.size();
    out += lowered.empty() ? word : std::string_view(lowered);
  });
  return out;
}

}  // namespace kelo::text
