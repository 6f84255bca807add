#include "dictation/hotkey/hotkey_code.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo::dictation {
namespace {

struct ParseCase {
  std::string text;
  bool valid;
  HotkeyCode code;  // when valid
};

TEST(ParseHotkey, AcceptsEveryTokenInAnyOrderAndCase) {
  const ParseCase cases[] = {
      {"Alt+V", true, 0x20056},
      {"alt+v", true, 0x20056},
      {"ALT + V", true, 0x20056},
      {"V+Alt", true, 0x20056},
      {"  Alt\t+\u00a0v ", true, 0x20056},  // Unicode white space around tokens
      {"Ctrl+Alt+Space", true, 0x30020},
      {"control+shift+a", true, 0x50041},
      {"Win+Z", true, 0x8005A},
      {"Windows+Z", true, 0x8005A},
      {"Meta+Z", true, 0x8005A},
      {"super+z", true, 0x8005A},
      {"Ctrl+Win", true, 0x90000},
      {"Alt+Shift", true, 0x60000},
      {"Ctrl+Alt+Shift+Win", true, 0xF0000},
      {"F9", true, 0x78},
      {"F1", true, 0x70},
      {"F10", true, 0x79},
      {"f12", true, 0x7B},
      {"Caps Lock", true, 0x14},
      {"capslock", true, 0x14},
      {"CapsLock", true, 0x14},
      {"Space", true, 0x20},
      {"\u043f\u0440\u043e\u0431\u0435\u043b", true, 0x20},          // пробел
      {"Ctrl+\u041f\u0420\u041e\u0411\u0415\u041b", true, 0x10020},  // ПРОБЕЛ
      {"Tab", true, 0x09},
      {"Ctrl+0", true, 0x10030},
      {"Shift+9", true, 0x40039},
      {"Ctrl+\u212a", true, 0x1004B},  // the Kelvin sign lower-cases to "k"
  };
  for (const auto& c : cases) {
    const ParsedHotkey parsed = parse_hotkey(c.text);
    ASSERT_TRUE(parsed.valid) << c.text;
    EXPECT_EQ(make_hotkey_code(parsed.modifiers, parsed.key), c.code) << c.text;
  }
}

TEST(ParseHotkey, RejectsWhatTheTableDoesNotHold) {
  const std::string invalid[] = {
      "",                // one empty token
      "Ctrl",            // a single modifier
      "Shift",           //
      "Ctrl+",           // trailing empty token
      "+V",              // leading empty token
      "Alt++V",          // empty token inside
      "Ctrl+Control+V",  // a modifier twice through two names
      "Win+Super+V",     //
      "Alt+Alt+V",       //
      "Ctrl+A+B",        // two main keys
      "F9+F10",          //
      "Ctrl+Enter",      // keys outside the table
      "Ctrl+Escape",     //
      "Ctrl+-",          // punctuation
      "Ctrl+\u00e9",     // a non-ASCII letter
      "Ctrl+\u00c9",     //
      "F13",             // past F12
      "F0",              //
      "F01",             //
      "Caps  Lock",      // two blanks inside the name
      "Ctrl+Up",         //
      "Hyper+V",         //
      "Ctrl+AltV",       //
  };
  for (const auto& text : invalid) EXPECT_FALSE(parse_hotkey(text).valid) << text;
}

TEST(HotkeyCode, SplitsIntoModifiersAndKeyAndDescribes) {
  EXPECT_EQ(hotkey_modifiers(kDefaultHotkeyCode), 2u);
  EXPECT_EQ(hotkey_key(kDefaultHotkeyCode), 0x56u);
  EXPECT_EQ(describe_key_combination(2, 0x56), "Alt+V");
  EXPECT_EQ(describe_key_combination(0xF, 0x20), "Ctrl+Alt+Shift+Win+Space");
  EXPECT_EQ(describe_key_combination(9, 0), "Ctrl+Win");
  EXPECT_EQ(describe_key_combination(0, 0x79), "F10");
  EXPECT_EQ(describe_key_combination(0, 0x1B), "Escape");
  EXPECT_EQ(describe_key_combination(2, 0xA0), "Alt+Shift");  // a side of Shift as the key
}

}  // namespace
}  // namespace kelo::dictation
