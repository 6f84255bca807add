// The portable names of keys: Windows virtual-key codes, which the hotkey setting already speaks
// (its stored code holds one), and the four modifier bits of a hotkey. Every keyboard backend
// reports its keys in these terms.
#pragma once

#include <cstdint>

namespace kelo::platform {

using VirtualKey = std::uint32_t;

inline constexpr VirtualKey kVkBack = 0x08;
inline constexpr VirtualKey kVkTab = 0x09;
inline constexpr VirtualKey kVkReturn = 0x0D;
inline constexpr VirtualKey kVkShift = 0x10;
inline constexpr VirtualKey kVkControl = 0x11;
inline constexpr VirtualKey kVkMenu = 0x12;  // Alt
inline constexpr VirtualKey kVkCapital = 0x14;
inline constexpr VirtualKey kVkEscape = 0x1B;
inline constexpr VirtualKey kVkSpace = 0x20;
inline constexpr VirtualKey kVkLWin = 0x5B;
inline constexpr VirtualKey kVkRWin = 0x5C;
inline constexpr VirtualKey kVkF1 = 0x70;
inline constexpr VirtualKey kVkF12 = 0x7B;
inline constexpr VirtualKey kVkF24 = 0x87;
inline constexpr VirtualKey kVkLShift = 0xA0;
inline constexpr VirtualKey kVkRShift = 0xA1;
inline constexpr VirtualKey kVkLControl = 0xA2;
inline constexpr VirtualKey kVkRControl = 0xA3;
inline constexpr VirtualKey kVkLMenu = 0xA4;
inline constexpr VirtualKey kVkRMenu = 0xA5;
// A key that has no virtual-key code of its own (keypad, media, national keys).
inline constexpr VirtualKey kVkUnmapped = 0xFF;

// Modifier bits of a hotkey; also what a key grab requires to be held.
inline constexpr std::uint32_t kModCtrl = 1;
inline constexpr std::uint32_t kModAlt = 2;
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModWin = 8;
inline constexpr std::uint32_t kAllModifiers = kModCtrl | kModAlt | kModShift | kModWin;

// The modifier bit of a key (generic, left and right forms), or 0 for any other key.
constexpr std::uint32_t modifier_class(VirtualKey key) {
  switch (key) {
    case kVkControl:
    case kVkLControl:
    case kVkRControl:
      return kModCtrl;
    case kVkMenu:
    case kVkLMenu:
    case kVkRMenu:
      return kModAlt;
    case kVkShift:
    case kVkLShift:
    case kVkRShift:
      return kModShift;
    case kVkLWin:
    case kVkRWin:
      return kModWin;
    default:
      return 0;
  }
}

}  // namespace kelo::platform
