// The hotkey as the settings store it ("Alt+V") and as the hook installs it: a 32-bit code, the
// modifier bits (Ctrl 1, Alt 2, Shift 4, Win 8) in the upper half and the virtual-key code of the
// main key in the lower half (0 for a hotkey of modifiers only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::dictation {

using HotkeyCode = std::uint32_t;

inline constexpr HotkeyCode kDefaultHotkeyCode = 0x20056;  // Alt+V
// All bits set is no hotkey; the hook's pending slot holds it when no change waits.
inline constexpr HotkeyCode kNoHotkey = 0xFFFFFFFF;

struct ParsedHotkey {
  bool valid = false;
  std::uint32_t modifiers = 0;
  std::uint32_t key = 0;  // 0 when the hotkey has no main key
  bool operator==(const ParsedHotkey&) const = default;
};

// Tokens joined by "+", in any order and letter case: modifiers ctrl/control, alt, shift,
// win/windows/meta/super (each once), and at most one key: a letter, a digit, f1 to f12,
// space (or the Russian word for it), tab, capslock/"caps lock". Valid with a key, or with at least
// two modifiers and no key. Pure.
ParsedHotkey parse_hotkey(std::string_view text);

constexpr HotkeyCode make_hotkey_code(std::uint32_t modifiers, std::uint32_t key) {
  return (modifiers << 16) | (key & 0xFFFF);
}
constexpr std::uint32_t hotkey_modifiers(HotkeyCode code) { return code >> 16; }
constexpr std::uint32_t hotkey_key(HotkeyCode code) { return code & 0xFFFF; }

// "Ctrl+Alt+Space", in the settings window's order, for messages.
std::string describe_key_combination(std::uint32_t modifiers, std::uint32_t key);

}  // namespace kelo::dictation
