#include "text/punctuation_spacing.h"

#include <array>

#include "text/unicode_text.h"

namespace kelo::text {
namespace {

using namespace unicode;

bool is_closing_mark(char32_t c) {
  return c == U'!' || c == U')' || c == U',' || c == U'.' || c == U':' || c == U';' || c == U'?';
}

bool is_spaced_mark(char32_t c) { return c != U')' && is_closing_mark(c); }

// A space behind one of these belongs to it: "( ." keeps its space.
bool is_opener(char32_t c) { return c == U'(' || c == U'[' || c == U'{' || c == kEmDash; }

// The last code point of `text` that is not white space, or 0.
char32_t last_non_white_space(std::string_view text) {
  std::size_t i = text.size();
  while (i > 0) {
    const char32_t c = previous_char(text, i);
    if (!is_white_space(c)) return c;
  }
  return 0;
}

// File extensions and domain suffixes that a period glues back on, tried in this order.
constexpr std::array<std::string_view, 38> kSuffixes = {
    "rs",  "ts",  "tsx", "js",  "json", "py",  "md",  "wav",  "png", "jpg", "jpeg", "svg",  "html",
    "css", "zip", "tar", "gz",  "pdf",  "txt", "bin", "onnx", "exe", "dll", "toml", "yaml", "yml",
    "csv", "log", "sh",  "bat", "com",  "ru",  "org", "net",  "io",  "dev", "ai",   "app",
};

bool is_suffix_terminator(char32_t c) {
  switch (c) {
    case U'.':
    case U',':
    case U'!':
    case U'?':
    case U':':
    case U';':
    case U'-':
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case kEmDash:
    case kLeftGuillemet:
    case kRightGuillemet:
      return true;
    default:
      return is_white_space(c);
  }
}

// What a "v" of a version number may stand behind (besides the start and white space).
bool is_version_opener(char32_t c) {
  return c == U'(' || c == U'[' || c == U'{' || c == U'"' || c == U'\'' || c == kLeftGuillemet;
}

bool is_digit_byte(std::string_view text, std::size_t i) {
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
  while (i < text.size() && text[i] == ' ') ++i;
  return i;
}

// One pass of the digit-group join for `mark`; true when it joined anything. The pass goes from
// mark to mark: a mark counts when spaces alone stand between it and a digit on either side and at
// least one space is there. The digit a join writes is not looked behind again in the same pass,
// so a chain ("1, 2, 3") takes several passes.
bool join_digit_groups_once(std::string& text, char mark) {
  std::string out;
  bool joined = false;
  std::size_t copied = 0;  // the text before this offset is in `out`
  for (std::size_t at_mark = text.find(mark); at_mark != std::string::npos;
       at_mark = text.find(mark, at_mark + 1)) {
    std::size_t spaces_start = at_mark;
    while (spaces_start > copied && text[spaces_start - 1] == ' ') --spaces_start;
    if (spaces_start == 0 || (joined && spaces_start == copied)) continue;
    if (!is_digit_byte(text, spaces_start - 1)) continue;
    const std::size_t at_digit = skip_spaces(text, at_mark + 1);
    if (!is_digit_byte(text, at_digit)) continue;
    if (spaces_start == at_mark && at_digit == at_mark + 1) continue;  // already joined
    if (!joined) out.reserve(text.size());
    joined = true;
    out.append(text, copied, spaces_start - copied);
    out += mark;
    out += text[at_digit];
    copied = at_digit + 1;
  }
  if (!joined) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// Whether the "v" at `at` starts a word: at the start, after white space or after an opener.
bool starts_version(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  std::size_t before = at;
  const char32_t c = previous_char(text, before);
  return is_white_space(c) || is_version_opener(c);
}

void join_version_prefixes(std::string& text) {
  std::string out;
  bool joined = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if ((text[i] != 'v' && text[i] != 'V') || text[i + 1] != ' ' || !is_digit_byte(text, i + 2)) {
      continue;
    }
    if (!starts_version(text, i)) continue;
    if (!joined) out.reserve(text.size());
    joined = true;
    out.append(text, copied, i + 1 - copied);
    copied = i + 2;  // the space between "v" and the number goes
  }
  if (!joined) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// The suffix of `kSuffixes` that ". " at `at` glues back on, or an empty view. At most one suffix
// qualifies at a place (a letter after a shorter suffix is no terminator), and gluing one never
// changes whether another place qualifies, so one scan in text order gives what a scan per suffix
// in list order gives.
std::string_view qualifying_suffix(std::string_view text, std::size_t at) {
  if (at == 0) return {};
  const auto before = static_cast<unsigned char>(text[at - 1]);
  if (!is_ascii_letter(before) && !is_ascii_digit(before)) return {};
  const std::string_view after = text.substr(at + 2);
  for (const std::string_view suffix : kSuffixes) {
    if (!after.starts_with(suffix)) continue;
    std::size_t end = suffix.size();
    if (end == after.size() || is_suffix_terminator(next_char(after, end))) return suffix;
  }
  return {};
}

void join_suffixes(std::string& text) {
  std::string out;
  bool joined = false;
  std::size_t copied = 0;
  for (std::size_t found = text.find(". "); found != std::string::npos;
       found = text.find(". ", found + 1)) {
    const std::string_view suffix = qualifying_suffix(text, found);
    if (suffix.empty()) continue;
    if (!joined) out.reserve(text.size());
    joined = true;
    out.append(text, copied, found + 1 - copied);  // up to and with the period
    copied = found + 2;                            // the space goes
  }
  if (!joined) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string fix_punctuation_spacing(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t i = 0;
  while (i < text.size()) {
    // Only the closing marks act; everything between them is copied as it stands.
    std::size_t plain = i;
    while (plain < text.size() && !is_closing_mark(static_cast<unsigned char>(text[plain]))) {
      ++plain;
    }
    out.append(text, i, plain - i);
    i = plain;
    if (i >= text.size()) break;

    const char c = text[i];
    const std::size_t next = i + 1;
    if (out.ends_with(' ') && !is_opener(last_non_white_space(out))) trim_end_in_place(out);
    if (c == ',' && next < text.size() && text[next] == ',') {
      i = next;  // a run of commas leaves its last one
      continue;
    }
    if (c == '.' && next < text.size() && text[next] == '.') {
      if (next + 1 < text.size() && text[next + 1] == '.') {
        out += "...";
        i = next + 2;
      } else {
        out += '.';
        i = next + 1;
      }
      continue;
    }
    const char32_t before_mark = (c == '.' || c == ',' || c == ':') ? last_non_white_space(out) : 0;
    out += c;
    i = next;
    if (!is_spaced_mark(static_cast<unsigned char>(c)) || i >= text.size()) continue;
    std::size_t after = i;
    const char32_t following = next_char(text, after);
    if (!is_alphanumeric(following)) continue;
    const bool inside_number = is_ascii_digit(before_mark) && is_ascii_digit(following);
    if (!inside_number) out += ' ';
  }
  return out;
}

std::string rejoin_split_tokens(std::string_view text) {
  std::string out(text);
  for (const char mark : {'.', ',', ':'}) {
    while (join_digit_groups_once(out, mark)) {
    }
  }
  join_version_prefixes(out);
  join_suffixes(out);
  return out;
}

}  // namespace kelo::text
