// The X keyboard in the hook's terms: virtual-key codes of X keycodes and back, and the X state
// masks that stand for the four hotkey modifiers. Read from the server's current mapping; reloaded
// when the mapping changes. Internal to the Linux backend.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/key_codes.h"

namespace kelo::platform::x11 {

// The virtual-key code of a keysym (the level-0 symbol of a key in the first layout).
VirtualKey virtual_key_for_keysym(KeySym keysym);

class KeyMap {
 public:
  void load(Display* display);

  VirtualKey key_for(unsigned keycode) const;
  // Every keycode of a key; for the generic Ctrl, Alt and Shift keys those of both sides.
  std::vector<unsigned> keycodes_for(VirtualKey key) const;
  // The X state mask of a set of hotkey modifier bits.
  unsigned state_mask(std::uint32_t modifier_bits) const;
  // Every X state in which at least `modifier_bits` are held: any extra hotkey modifier, with and
  // without Caps Lock and Num Lock. Empty bits are not asked for: that grab uses AnyModifier.
  std::vector<unsigned> grab_states(std::uint32_t modifier_bits) const;

  bool operator==(const KeyMap&) const = default;

 private:
  std::array<VirtualKey, 256> keys_{};
  unsigned alt_mask_ = Mod1Mask;
  unsigned win_mask_ = Mod4Mask;
  unsigned num_lock_mask_ = Mod2Mask;
};

}  // namespace kelo::platform::x11
