#include "text/transcript_normalizer.h"

#include <array>
#include <vector>

#include "text/punctuation_spacing.h"
#include "text/sentence_repair.h"
#include "text/unicode_text.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::text {
namespace {

using namespace unicode;

// Tags that recognisers write for sounds that are not speech, in the order they are removed.
constexpr std::array<std::string_view, 18> kNoiseTags = {
    "музыка", "music",      "laughter",     "смех",    "background noise",
    "шум",    "applause",   "аплодисменты", "silence", "тишина",
    "sigh",   "вздох",      "cough",        "кашель",  "crying",
    "плач",   "whispering", "шепот",
};

// "[Music]", "[music]", "(Music)", "(music)" for every tag, in removal order; built once.
const std::vector<std::string>& noise_tag_forms() {
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> all;
    for (const std::string_view tag : kNoiseTags) {
      const std::string capital = capitalize_first_letter(tag);
      // Built by appending: GCC 12 warns falsely (-Wrestrict) on "[" + a temporary at -O3.
      for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'(', ')'}}) {
        for (const std::string_view word : {std::string_view(capital), tag}) {
          std::string wrapped(1, open);
          wrapped += word;
          wrapped += close;
          all.push_back(std::move(wrapped));
        }
      }
    }
    return all;
  }();
  return forms;
}

// Every occurrence replaced in one left-to-right pass (none is found inside a replacement).
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::size_t found = text.find(what);
  if (found == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (found != std::string::npos) {
    out.append(text, from, found - from);
    out += with;
    from = found + what.size();
    found = text.find(what, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The two-periods test of stage 4 and the key that decides whether two words are the same word.
bool ends_with_two_periods(std::string_view word) {
  return word.size() >= 2 && word[word.size() - 1] == '.' && word[word.size() - 2] == '.';
}

std::string repeat_key(std::string_view word) {
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t next = start;
    if (!is_word_punctuation(next_char(word, next))) break;
    start = next;
  }
  std::size_t end = word.size();
  while (end > start) {
    std::size_t previous = end;
    if (!is_word_punctuation(previous_char(word, previous))) break;
    end = previous;
  }
  return lower_case(word.substr(start, end - start));
}

}  // namespace

bool is_word_punctuation(char32_t c) {
  return is_ascii_punctuation(c) || c == kEmDash || c == kLeftGuillemet || c == kRightGuillemet;
}

bool is_edge_trim_char(char32_t c) {
  return is_word_punctuation(c) || c == U' ' || c == U'\t' || c == U'\r' || c == U'\n' ||
         c == kEllipsis;
}

std::string capitalize_first_letter(std::string_view text) { return with_first_upper(text); }

std::string strip_noise_tags(std::string_view text) {
  std::string out(trim(text));
  // Every form starts with a bracket: a text without one has nothing to remove.
  if (out.find_first_of("[(") == std::string::npos) return out;
  for (const std::string& form : noise_tag_forms()) replace_all(out, form, "");
  return trimmed(std::move(out));
}

std::string normalize_line_breaks(std::string_view text) {
  std::string unified;
  if (text.find('\r') != std::string_view::npos) {
    unified = text;
    replace_all(unified, "\r\n", "\n");
    replace_all(unified, "\r", "\n");
    text = unified;
  }
  if (text.find('\n') == std::string_view::npos) return std::string(trim(text));

  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim(text.substr(start, end - start));
    if (piece.empty()) {
      const bool has_two_breaks = out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0;
      if (!out.empty() && !has_two_breaks) out += '\n';
    } else {
      if (!out.empty() && out.back() != '\n') out += ' ';
      out += piece;
    }
    start = end + 1;
  }
  return trimmed(std::move(out));
}

std::string collapse_stuttered_repeats(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t last_start = 0;  // where the last output word begins
  std::size_t words = 0;
  for_each_word(text, [&](std::string_view word) {
    ++words;
    if (out.empty()) {
      out += word;
      return;
    }
    // Keys are only needed behind a word that trails off in periods, so most words never get one.
    const std::string_view last = std::string_view(out).substr(last_start);
    if (ends_with_two_periods(last)) {
      const std::string key = repeat_key(word);
      if (!key.empty() && key == repeat_key(last)) {
        out.resize(last_start);
        out += word;
        return;
      }
    }
    out += ' ';
    last_start = out.size();
    out += word;
  });
  if (words <= 1) return std::string(text);
  return out;
}

std::string normalize_transcript(std::string_view text,
                                 [[maybe_unused]] std::string_view language) {
  // Recognisers answer in UTF-8, but a damaged byte must not derail the code-point rules.
  std::string repaired;
  std::string_view input = text;
  if (!util::is_valid_utf8(text)) input = repaired = util::to_valid_utf8(text);

  std::string out = strip_noise_tags(input);
  if (out.empty()) return {};
  out = strip_subtitle_phrases(out);
  if (trim(out).empty()) return {};
  out = normalize_line_breaks(out);
  out = collapse_stuttered_repeats(out);
  out = fix_punctuation_spacing(out);
  out = repair_sentence_boundaries(out);
  out = fix_punctuation_spacing(out);
  out = rejoin_split_tokens(out);
  return trimmed(std::move(out));
}

}  // namespace kelo::text
