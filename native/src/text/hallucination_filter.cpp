#include "text/hallucination_filter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "text/transcript_normalizer.h"
#include "text/unicode_text.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::text {
namespace {

using namespace unicode;

// Phrases that mark a transcript as a hallucination when they make up most of it.
constexpr std::array<std::string_view, 12> kContainedPhrases = {
    "no audio to transcribe", "no speech",       "no audio detected",
    "there is no audio",      "subtitles by",    kSubtitleSiteDomain,
    "субтитры сделал",        "субтитры создал", "редактор субтитров",
    "подпишитесь на канал",   "blank_audio",     "текст фильма",
};

// Stock answers, compared with the transcript reduced to lower-case words.
constexpr std::array<std::string_view, 22> kWholePhrases = {
    "s",
    "mm",
    "мм",
    "you",
    "yep",
    "yeah",
    "mm mm",
    "you you",
    "yep yep",
    "thank you",
    "yeah yeah",
    "мм мм",
    "you you you",
    "yeah yeah yeah",
    "you you you you",
    "thanks for watching",
    "yeah yeah yeah yeah",
    "подпишитесь",
    "thank you for watching",
    "спасибо за просмотр",
    "спасибо за внимание",
    "продолжение следует",
};

// Whether the contained phrases cover more than half of the letters and digits of `lower`. A long
// dictation that merely mentions "no speech" is the user's text; "[BLANK_AUDIO]" or a credit line
// such as "Subtitles by the Amara.org community" is mostly phrase.
bool mostly_contained_phrases(std::string_view lower) {
  std::vector<bool> covered;
  for (const std::string_view phrase : kContainedPhrases) {
    for (std::size_t found = lower.find(phrase); found != std::string_view::npos;
         found = lower.find(phrase, found + 1)) {
      if (covered.empty()) covered.resize(lower.size());
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(found),
                covered.begin() + static_cast<std::ptrdiff_t>(found + phrase.size()), true);
    }
  }
  if (covered.empty()) return false;
  std::size_t total = 0;
  std::size_t inside = 0;
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t at = i;
    if (!is_alphanumeric(next_char(lower, i))) continue;
    ++total;
    if (covered[at]) ++inside;
  }
  return inside * 2 > total;
}

bool is_whole_phrase(std::string_view reduced) {
  for (const std::string_view phrase : kWholePhrases) {
    if (reduced == phrase) return true;
  }
  return false;
}

constexpr std::size_t longest_whole_phrase() {
  std::size_t longest = 0;
  for (const std::string_view phrase : kWholePhrases) longest = std::max(longest, phrase.size());
  return longest;
}

// The letters and numbers of `lower` with single spaces between its words, or nothing once that
// grows longer than every stock answer (a long transcript is none of them).
std::optional<std::string> reduce_to_words(std::string_view lower) {
  std::string reduced;
  bool pending_space = false;
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t at = i;
    const char32_t c = next_char(lower, i);
    if (is_white_space(c)) {
      pending_space = !reduced.empty();
    } else if (is_alphanumeric(c)) {
      if (pending_space) reduced += ' ';
      pending_space = false;
      reduced.append(lower, at, i - at);
      if (reduced.size() > longest_whole_phrase()) return std::nullopt;
    }
  }
  return reduced;
}

template <typename Keep>
std::string keep_chars(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (keep(next_char(text, i))) out.append(text, at, i - at);
  }
  return out;
}

}  // namespace

bool is_hallucinated_transcript(std::string_view transcript) {
  std::string repaired;
  std::string_view input = transcript;
  if (!util::is_valid_utf8(transcript)) input = repaired = util::to_valid_utf8(transcript);
  const std::string lower = lower_case(trim(input));
  if (lower.empty()) return true;
  bool only_edge_chars = true;
  for (std::size_t i = 0; i < lower.size() && only_edge_chars;) {
    only_edge_chars = is_edge_trim_char(next_char(lower, i));
  }
  if (only_edge_chars) return true;
  if (mostly_contained_phrases(lower)) return true;

  const std::optional<std::string> reduced = reduce_to_words(lower);
  return reduced && is_whole_phrase(*reduced);
}

std::string keep_alphanumeric_and_spaces(std::string_view text) {
  return keep_chars(text, [](char32_t c) { return is_alphanumeric(c) || is_white_space(c); });
}

std::string keep_alphanumeric(std::string_view text) {
  return lower_case(keep_chars(text, [](char32_t c) { return is_alphanumeric(c); }));
}

std::string keep_ascii_digits(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return std::string(text.substr(0, end));
}

}  // namespace kelo::text
