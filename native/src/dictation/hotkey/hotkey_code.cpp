/*
 * Translates hotkeys between settings text, modifier bits plus a virtual-key code, and readable
 * text for messages. Parsing cuts the text at each plus sign, trims and lower-cases the piece,
 * looks it up as a modifier or a key and gives up at the first piece that does not fit. The way
 * back covers more keys than parsing accepts, because messages also name keys that no setting can
 * hold.
 */
#include "dictation/hotkey/hotkey_code.h"

#include <array>
#include <cstdio>
#include <utility>

#include "platform/key_codes.h"
#include "util/text_util.h"

namespace kelo::dictation {
namespace {

using namespace std::string_view_literals;
namespace keys = platform;

// Lower case as Unicode defines it, for the one purpose of looking a token up: only characters
// whose lower case appears in a token of the table can change the outcome. Those are A-Z, the
// Cyrillic capitals of "ПРОБЕЛ" and the Kelvin sign (whose lower case is "k"); everything else is
// left as it is and cannot match.
std::string lower_for_lookup(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSpecial{{
      {"\u041f"sv, "\u043f"sv},  // П
      {"\u0420"sv, "\u0440"sv},  // Р
      {"\u041e"sv, "\u043e"sv},  // О
      {"\u0411"sv, "\u0431"sv},  // Б
      {"\u0415"sv, "\u0435"sv},  // Е
      {"\u041b"sv, "\u043b"sv},  // Л
      {"\u212a"sv, "k"sv},       // Kelvin sign
  }};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
      continue;
    }
    bool replaced = false;
    // Compares whole UTF-8 sequences. A lead byte cannot occur inside another character, so a
    // match cannot begin in the middle of one.
    for (const auto& [upper, lower] : kSpecial) {
      if (text.substr(i, upper.size()) == upper) {
        out.append(lower);
        i += upper.size();
        replaced = true;
        break;
      }
    }
    // Copies a single byte; the remaining bytes of a longer character follow in the next rounds
    // unchanged.
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

enum class TokenKind { kNone, kModifier, kKey };

struct Token {
  TokenKind kind = TokenKind::kNone;
  std::uint32_t value = 0;
};

// Expects a trimmed, lower-case token. An empty one matches nothing and yields kNone, which is why
// "Alt+" and "Ctrl++V" are refused.
Token look_up(std::string_view token) {
  if (token == "ctrl" || token == "control") return {TokenKind::kModifier, keys::kModCtrl};
  if (token == "alt") return {TokenKind::kModifier, keys::kModAlt};
  if (token == "shift") return {TokenKind::kModifier, keys::kModShift};
  if (token == "win" || token == "windows" || token == "meta" || token == "super") {
    return {TokenKind::kModifier, keys::kModWin};
  }
  if (token.size() == 1) {
    const char c = token[0];
    // The virtual-key codes of letters and digits equal their upper-case ASCII codes: "v" gives
    // 0x41 + 21 = 0x56.
    if (c >= 'a' && c <= 'z') return {TokenKind::kKey, 0x41u + static_cast<std::uint32_t>(c - 'a')};
    if (c >= '0' && c <= '9') return {TokenKind::kKey, 0x30u + static_cast<std::uint32_t>(c - '0')};
    return {};
  }
  // A lone "f" was taken as a letter above. "f12" gives number 12 and so kVkF1 + 11, while "f0",
  // "f01" and "f13" are refused.
  if ((token.size() == 2 || token.size() == 3) && token[0] == 'f') {
    const std::string_view digits = token.substr(1);
    if (digits[0] == '0') return {};
    unsigned number = 0;
    for (char d : digits) {
      if (d < '0' || d > '9') return {};
      number = number * 10 + static_cast<unsigned>(d - '0');
    }
    if (number >= 1 && number <= 12) return {TokenKind::kKey, keys::kVkF1 + number - 1};
    return {};
  }
  if (token == "space" || token == "\u043f\u0440\u043e\u0431\u0435\u043b") {
    return {TokenKind::kKey, keys::kVkSpace};
  }
  if (token == "tab") return {TokenKind::kKey, keys::kVkTab};
  if (token == "capslock" || token == "caps lock") return {TokenKind::kKey, keys::kVkCapital};
  return {};
}

}  // namespace

ParsedHotkey parse_hotkey(std::string_view text) {
  std::uint32_t modifiers = 0;
  std::uint32_t key = 0;
  std::size_t start = 0;
  // Runs at least once, so empty text is looked up as an empty token and refused.
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string token = lower_for_lookup(util::trim_white_space(part));
    const Token found = look_up(token);
    switch (found.kind) {
      case TokenKind::kNone:
        return {};
      case TokenKind::kModifier:
        // Compares bits, not words: "ctrl+control" names the same modifier twice and is refused.
        if (modifiers & found.value) return {};
        modifiers |= found.value;
        break;
      case TokenKind::kKey:
        if (key != 0) return {};
        key = found.value;
        break;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Subtracting one and masking clears the lowest set bit, so something remains only with two or
  // more: Ctrl+Alt is 3 & 2 = 2, Alt alone is 2 & 1 = 0.
  const bool two_modifiers = modifiers != 0 && (modifiers & (modifiers - 1)) != 0;
  if (key == 0 && !two_modifiers) return {};
  return ParsedHotkey{true, modifiers, key};
}

std::string describe_key_combination(std::uint32_t modifiers, std::uint32_t key) {
  std::string text;
  const auto add = [&text](std::string_view part) {
    if (!text.empty()) text += '+';
    text += part;
  };
  if (modifiers & keys::kModCtrl) add("Ctrl");
  if (modifiers & keys::kModAlt) add("Alt");
  if (modifiers & keys::kModShift) add("Shift");
  if (modifiers & keys::kModWin) add("Win");
  if (key == 0) return text;
  if ((key >= 0x41 && key <= 0x5A) || (key >= 0x30 && key <= 0x39)) {
    add(std::string(1, static_cast<char>(key)));
  } else if (key >= keys::kVkF1 && key <= keys::kVkF24) {
    std::string name = "F";  // appended: GCC 12 warns falsely on "F" + a temporary at -O3
    name += std::to_string(key - keys::kVkF1 + 1);
    add(name);
  } else if (key == keys::kVkSpace) {
    add("Space");
  } else if (key == keys::kVkTab) {
    add("Tab");
  } else if (key == keys::kVkCapital) {
    add("CapsLock");
  } else if (key == keys::kVkEscape) {
    // Not accepted by parse_hotkey, but grabbed while cancelling is armed, so a failed grab has to
    // be able to name it.
    add("Escape");
  } else if (const std::uint32_t bit = keys::modifier_class(key); bit != 0) {
    // Names a modifier that is itself the main key, as in the grabs of a modifier-only hotkey;
    // left and right read the same. The call passes key 0, so it goes one level deep.
    add(describe_key_combination(bit, 0));
  } else {
    // Holds the longest case: 6 characters, 8 hex digits and the terminator make 15.
    char code[16];
    std::snprintf(code, sizeof code, "key 0x%02X", key);
    add(code);
  }
  return text;
}

}  // namespace kelo::dictation
