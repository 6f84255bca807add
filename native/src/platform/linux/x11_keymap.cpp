/*
 * Translates between X keycodes and the virtual-key codes and modifier bits used by the rest of
 * the program. KeyMap::load takes a snapshot of the server's layout: it fills a table indexed by
 * keycode, then finds which ModN bits carry Alt, Super and Num Lock. The lookups read that
 * snapshot without asking the server, so load has to run again after a mapping change. Until the
 * first load the table holds zeros and the masks hold their conventional defaults.
 */
#include "platform/linux/x11_keymap.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>

namespace kelo::platform::x11 {

VirtualKey virtual_key_for_keysym(KeySym keysym) {
  // Both letter cases give the same code, since a key is meant and not a character: XK_c is XK_a +
  // 2 and gives 0x43, as XK_C does.
  if (keysym >= XK_a && keysym <= XK_z) return 0x41 + static_cast<VirtualKey>(keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return 0x41 + static_cast<VirtualKey>(keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return 0x30 + static_cast<VirtualKey>(keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return kVkF1 + static_cast<VirtualKey>(keysym - XK_F1);
  switch (keysym) {
    case XK_space:
      return kVkSpace;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return kVkTab;
    case XK_Caps_Lock:
      return kVkCapital;
    case XK_Escape:
      return kVkEscape;
    case XK_BackSpace:
      return kVkBack;
    case XK_Return:
      return kVkReturn;
    case XK_Shift_L:
      return kVkLShift;
    case XK_Shift_R:
      return kVkRShift;
    case XK_Control_L:
      return kVkLControl;
    case XK_Control_R:
      return kVkRControl;
    case XK_Alt_L:
    case XK_Meta_L:
      return kVkLMenu;
    case XK_Alt_R:
    case XK_Meta_R:
      return kVkRMenu;
    case XK_Super_L:
      return kVkLWin;
    case XK_Super_R:
      return kVkRWin;
    default:
      return kVkUnmapped;
  }
}

namespace {

// The ModN mask whose keys carry one of the keysyms, or `fallback`.
unsigned modifier_mask_of(Display* display, XModifierKeymap* map,
                          std::initializer_list<KeySym> syms, unsigned fallback) {
  if (map == nullptr) return fallback;
  for (int index = Mod1MapIndex; index <= Mod5MapIndex; ++index) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map is one flat array with max_keypermod entries per modifier. With 4 entries each,
      // Mod4 (index 6) occupies 24 to 27, and a match there returns 1 << 6, which is Mod4Mask.
      const KeyCode code = map->modifiermap[index * map->max_keypermod + k];
      // Zero pads the unused entries of a modifier and is not a keycode.
      if (code == 0) continue;
      for (int level = 0; level < 2; ++level) {
        const KeySym sym = XkbKeycodeToKeysym(display, code, 0, level);
        if (std::find(syms.begin(), syms.end(), sym) != syms.end()) return 1u << index;
      }
    }
  }
  return fallback;
}

}  // namespace

void KeyMap::load(Display* display) {
  keys_.fill(kVkUnmapped);
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  // The clamp keeps the index inside the 256 entries of keys_.
  for (int code = std::max(min_code, 0); code <= std::min(max_code, 255); ++code) {
    keys_[code] = virtual_key_for_keysym(XkbKeycodeToKeysym(display, code, 0, 0));
  }
  XModifierKeymap* map = XGetModifierMapping(display);
  alt_mask_ = modifier_mask_of(display, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}, Mod1Mask);
  win_mask_ = modifier_mask_of(display, map, {XK_Super_L, XK_Super_R}, Mod4Mask);
  num_lock_mask_ = modifier_mask_of(display, map, {XK_Num_Lock}, Mod2Mask);
  if (map != nullptr) XFreeModifiermap(map);
}

VirtualKey KeyMap::key_for(unsigned keycode) const {
  return keycode < keys_.size() ? keys_[keycode] : kVkUnmapped;
}

std::vector<unsigned> KeyMap::keycodes_for(VirtualKey key) const {
  std::vector<unsigned> codes;
  for (unsigned code = 0; code < keys_.size(); ++code) {
    const VirtualKey own = keys_[code];
    // A generic key matches through its modifier class. The unmapped check keeps empty keycodes
    // out of that comparison.
    const bool generic_match = (key == kVkControl || key == kVkMenu || key == kVkShift) &&
                               own != kVkUnmapped && modifier_class(own) == modifier_class(key);
    if (own == key || generic_match) codes.push_back(code);
  }
  return codes;
}

unsigned KeyMap::state_mask(std::uint32_t modifier_bits) const {
  unsigned mask = 0;
  if (modifier_bits & kModCtrl) mask |= ControlMask;
  if (modifier_bits & kModAlt) mask |= alt_mask_;
  if (modifier_bits & kModShift) mask |= ShiftMask;
  if (modifier_bits & kModWin) mask |= win_mask_;
  return mask;
}

std::vector<unsigned> KeyMap::grab_states(std::uint32_t modifier_bits) const {
  std::vector<unsigned> states;
  const std::uint32_t extras = kAllModifiers & ~modifier_bits;
  // A key grab fires only on an exact state, so each lock combination needs an entry of its own.
  const unsigned locks[] = {0u, static_cast<unsigned>(LockMask), num_lock_mask_,
                            LockMask | num_lock_mask_};
  // Every subset of the extra modifiers, counted down through the bits of `extras`.
  for (std::uint32_t subset = extras;; subset = (subset - 1) & extras) {
    const unsigned held = state_mask(modifier_bits | subset);
    for (unsigned lock : locks) {
      const unsigned state = held | lock;
      // States can coincide, for example when Alt and Super sit on the same ModN bit; each is
      // listed once.
      if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
    }
    // The empty subset has to be handled before leaving. Going on from it would wrap (0 - 1) &
    // extras back to `extras` and never end. For extras 0b101 the order is 101, 100, 001, 000.
    if (subset == 0) break;
  }
  return states;
}

}  // namespace kelo::platform::x11
