/*
 * Finds a key for each character to type, and lends spare keycodes to symbols the layout lacks.
 * refresh() comes first: it rereads a stale map through load() and rebuilds the table behind
 * direct(). bind() then puts missing symbols into slots, a slot being one level of a spare
 * keycode, and bound() tells which key and modifiers reach them. keys_ (slot to symbol) and bound_
 * (symbol to slot) mirror each other and must change together. Changes go into the local xkb_ copy
 * and from there to the server, and their echoes are matched in on_mapping_notify().
 */
#include "platform/linux/x11_typing_keymap.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

namespace kelo::platform::x11 {
namespace {

constexpr unsigned kGroupInfoOneGroup = 1;  // one group, wrapped into range

// Keypad symbols stand for characters too, but programs treat them as keypad keys.
bool is_keypad_keysym(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_9; }

}  // namespace

TypingKeymap::~TypingKeymap() {
  if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
}

bool TypingKeymap::on_mapping_notify(const XMappingEvent& event) {
  // XRefreshKeyboardMapping takes a non-const pointer, hence the copy. It updates Xlib's own
  // cache, which is needed for Kelo's changes as well.
  XMappingEvent copy = event;
  XRefreshKeyboardMapping(&copy);
  if (event.request == MappingPointer) return false;
  const std::pair<unsigned, unsigned> change{static_cast<unsigned>(event.first_keycode),
                                             static_cast<unsigned>(event.count)};
  // Echoes arrive in the order the changes were sent, so only the front entry can match. Anything
  // else counts as a foreign change and forces a reload.
  if (event.request == MappingKeyboard && !own_changes_.empty() && own_changes_.front() == change) {
    own_changes_.pop_front();
    return false;
  }
  stale_ = true;
  return true;
}

void TypingKeymap::load() {
  stale_ = false;
  own_changes_.clear();
  direct_for_.reset();
  if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = XkbGetMap(display_,
                   XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbVirtualModsMask,
                   XkbUseCoreKbd);
  std::map<unsigned, SpareKey> keys;
  bound_.clear();
  modifier_keys_.clear();
  if (xkb_ == nullptr) {
    keys_.clear();
    return;
  }
  // XkbGetMap does not fetch type names, and choose_levels() looks for a type by its name.
  XkbGetNames(display_, XkbKeyTypeNamesMask, xkb_);

  for (unsigned code = std::max<unsigned>(xkb_->min_key_code, 8); code <= xkb_->max_key_code;
       ++code) {
    const unsigned modmap = xkb_->map->modmap != nullptr ? xkb_->map->modmap[code] : 0;
    const int count = XkbKeyNumSyms(xkb_, code);
    // A key with a modifier assigned is never spare, even if it carries no symbols: typing with it
    // would change the modifier state.
    if (modmap != 0) {
      const KeySym sym = count > 0 ? XkbKeySymsPtr(xkb_, code)[0] : NoSymbol;
      for (unsigned bit = 1; bit <= Mod5Mask; bit <<= 1) {
        // The lowest keycode found for a bit is kept. Shift is taken from Shift_L alone, the ModN
        // bits from ISO_Level3_Shift, and Lock and Control get no entry.
        if ((modmap & bit) == 0 || modifier_keys_.count(bit) > 0) continue;
        if ((bit == ShiftMask && sym == XK_Shift_L) ||
            (bit != ShiftMask && bit != LockMask && bit != ControlMask &&
             sym == XK_ISO_Level3_Shift)) {
          modifier_keys_[bit] = code;
        }
      }
      continue;
    }
    const auto old = keys_.find(code);
    if (count == 0) {
      SpareKey key;
      if (old != keys_.end()) key.used = old->second.used;
      keys.emplace(code, key);
      continue;
    }
    // A keycode still carrying what Kelo bound to it stays Kelo's.
    if (old == keys_.end()) continue;
    const KeySym* syms = XkbKeySymsPtr(xkb_, code);
    // levels_ still has the value from before this load, which is the shape Kelo's symbols were
    // written in. A different count means someone else has rewritten the key.
    bool ours = count == levels_;
    for (int level = 0; ours && level < count; ++level)
      ours = syms[level] == old->second.syms[level];
    if (!ours || std::all_of(old->second.syms.begin(), old->second.syms.end(),
                             [](KeySym s) { return s == NoSymbol; })) {
      continue;
    }
    // The old entry is carried over with its use times, so a slot typed with a moment ago still
    // counts as recently used.
    keys.emplace(code, old->second);
    for (int level = 0; level < levels_; ++level) {
      if (old->second.syms[level] != NoSymbol) bound_[old->second.syms[level]] = {code, level};
    }
  }
  keys_ = std::move(keys);
  // Has to come last: it needs the modifier keys collected above, and may empty the keys_ and
  // bound_ just built.
  choose_levels();
}

// Picks the key type that spare keys are written with: FOUR_LEVEL if every level can be reached,
// else the standard two-level type, else a single level. level_modifiers_ then holds the modifiers
// to press for each level, with 0 for the first.
void TypingKeymap::choose_levels() {
  const int previous = levels_;
  levels_ = 1;
  type_index_ = XkbOneLevelIndex;
  level_modifiers_ = {};
  // The mask each level of a key type asks for; empty when a level cannot be reached with the
  // modifier keys this map has.
  const auto masks_of = [&](int index, int levels) -> std::optional<std::array<unsigned, 4>> {
    if (index < 0 || index >= xkb_->map->num_types) return std::nullopt;
    const XkbKeyTypeRec& type = xkb_->map->types[index];
    if (type.num_levels != levels) return std::nullopt;
    std::array<unsigned, 4> masks{};
    for (int level = 1; level < levels; ++level) {
      bool found = false;
      for (int e = 0; e < type.map_count && !found; ++e) {
        const XkbKTMapEntryRec& entry = type.map[e];
        if (!entry.active || entry.level != level || entry.mods.mask == 0) continue;
        bool reachable = true;
        for (unsigned bit = 1; bit <= Mod5Mask; bit <<= 1) {
          // Each modifier in the entry needs a key that can be pressed for it. Shift + Mod5 (mask
          // 0x81) is usable only if modifier_keys_ has both 0x01 and 0x80.
          if ((entry.mods.mask & bit) != 0 && modifier_keys_.count(bit) == 0) reachable = false;
        }
        if (!reachable) continue;
        masks[level] = entry.mods.mask;
        found = true;
      }
      if (!found) return std::nullopt;
    }
    return masks;
  };
  // True asks for an existing atom only. If the name was never interned the result is None, no
  // type can bear it, and the loop is skipped.
  const Atom four_level = XInternAtom(display_, "FOUR_LEVEL", True);
  for (int index = 0; index < xkb_->map->num_types && four_level != None; ++index) {
    if (xkb_->map->types[index].name != four_level) continue;
    if (const auto masks = masks_of(index, 4)) {
      levels_ = 4;
      type_index_ = index;
      level_modifiers_ = *masks;
    }
  }
  if (levels_ == 1) {
    if (const auto masks = masks_of(XkbTwoLevelIndex, 2)) {
      levels_ = 2;
      type_index_ = XkbTwoLevelIndex;
      level_modifiers_ = *masks;
    }
  }
  if (levels_ != previous) {
    // The slots change shape: what was bound is dropped (the keycodes are written anew on use).
    for (auto& [code, key] : keys_) key.syms.fill(NoSymbol);
    bound_.clear();
  }
}

void TypingKeymap::refresh() {
  if (stale_) load();
  if (xkb_ == nullptr || direct_for_) return;
  XkbStateRec state{};
  // On failure direct_for_ stays empty, so the next refresh tries again.
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
  direct_for_ = std::pair<int, unsigned>{state.group, state.locked_mods};
  direct_.clear();
  // Unshifted levels first, so a character goes without Shift wherever it can.
  for (const unsigned shift : {0u, static_cast<unsigned>(ShiftMask)}) {
    // The group goes into bits 13 and 14 of the core state: Shift in group 1 gives 0x2001. Locked
    // modifiers are included because they alter what a key press produces.
    const unsigned mods = XkbBuildCoreState(state.locked_mods | shift, state.group);
    for (unsigned code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      // Spare keycodes are left out, since their symbols can be replaced at any bind(); they are
      // found through bound().
      if (keys_.count(code) > 0) continue;
      unsigned consumed = 0;
      KeySym sym = NoSymbol;
      if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(code), mods, &consumed, &sym) ||
          sym == NoSymbol || is_keypad_keysym(sym)) {
        continue;
      }
      const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
      // Zero means the symbol stands for no character. Control characters such as Return's 0x0D
      // are dropped here too.
      if (c < 0x20 || c == 0x7F) continue;
      // try_emplace keeps the first entry, so the lowest keycode wins within a shift state, and an
      // unshifted key wins over a shifted one.
      direct_.try_emplace(c, KeyStroke{code, shift});
    }
  }
}

std::optional<KeyStroke> TypingKeymap::direct(char32_t c) const {
  const auto it = direct_.find(c);
  if (it == direct_.end()) return std::nullopt;
  return it->second;
}

std::optional<KeyStroke> TypingKeymap::bound(KeySym sym) const {
  const auto it = bound_.find(sym);
  if (it == bound_.end()) return std::nullopt;
  return KeyStroke{it->second.first, level_modifiers_[static_cast<std::size_t>(it->second.second)]};
}

// Works through `needed` in order and stops at the first symbol that finds no slot. Symbols placed
// before that point are still sent, and their number is returned, so the caller can type that part
// and call again for the rest.
std::size_t TypingKeymap::bind(std::span<const KeySym> needed,
                               const std::function<bool(Clock::time_point last_use)>& may_change,
                               const std::function<std::size_t(KeySym)>& next_use,
                               std::size_t free_only_from) {
  std::set<std::pair<unsigned, int>> taken;  // slots this call relies on
  std::vector<unsigned> changed;
  std::size_t done = 0;
  for (; done < needed.size(); ++done) {
    const KeySym sym = needed[done];
    if (const auto it = bound_.find(sym); it != bound_.end()) {
      // Slots that serve an earlier symbol of this call are off limits, or the returned count
      // would include symbols already pushed out again.
      taken.insert(it->second);
      continue;
    }
    // A free slot (on a keycode that changes anyway, if there is one), else the reusable slot
    // needed last. The highest keycodes first: programs that look a symbol up take the lowest
    // keycode that carries it, which should stay the layout's own key (a character is bound here
    // also while the user holds its key).
    std::optional<std::pair<unsigned, int>> best;
    bool best_free = false;
    bool best_on_changed = false;
    std::size_t best_next = 0;
    Clock::time_point best_used = Clock::time_point::max();
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
      const auto& [code, key] = *it;
      const bool on_changed = std::find(changed.begin(), changed.end(), code) != changed.end();
      for (int level = 0; level < levels_; ++level) {
        const std::pair<unsigned, int> slot{code, level};
        if (taken.count(slot) > 0) continue;
        const KeySym held = key.syms[static_cast<std::size_t>(level)];
        const Clock::time_point used = key.used[static_cast<std::size_t>(level)];
        if (held == NoSymbol) {
          // The first free slot found wins, unless a later one lies on a keycode that is being
          // rewritten anyway, which saves a further keycode change.
          if (!best_free || (on_changed && !best_on_changed)) {
            best = slot;
            best_free = true;
            best_on_changed = on_changed;
          }
          continue;
        }
        // Occupied slots are considered only while no free one has been found, and only if
        // may_change accepts their last use.
        if (best_free || done >= free_only_from || !may_change(used)) continue;
        // Among symbols next needed at positions 7 and 30, the one at 30 gives way. Equal
        // positions, as when next_use is not given, are decided by the oldest use.
        const std::size_t next = next_use ? next_use(held) : SIZE_MAX;
        if (!best || next > best_next || (next == best_next && used < best_used)) {
          best = slot;
          best_next = next;
          best_used = used;
        }
      }
    }
    if (!best) break;
    SpareKey& key = keys_[best->first];
    KeySym& held = key.syms[static_cast<std::size_t>(best->second)];
    // The replaced symbol leaves bound_ first, or bound() would go on naming a slot that types
    // something else.
    if (held != NoSymbol) bound_.erase(held);
    held = sym;
    bound_[sym] = *best;
    taken.insert(*best);
    changed.push_back(best->first);
  }
  // Sent once for the whole call, so that adjacent keycodes can share one change.
  send_changes(std::move(changed));
  return done;
}

void TypingKeymap::mark_used(KeySym sym, Clock::time_point at) {
  const auto it = bound_.find(sym);
  if (it == bound_.end()) return;
  keys_[it->second.first].used[static_cast<std::size_t>(it->second.second)] = at;
}

// Use times belong to the slot and are not reset when its symbol is replaced. A slot that was
// never marked has the clock's zero time and so counts as the oldest.
std::optional<Clock::time_point> TypingKeymap::oldest_use() const {
  std::optional<Clock::time_point> oldest;
  for (const auto& [sym, slot] : bound_) {
    const Clock::time_point used = keys_.at(slot.first).used[static_cast<std::size_t>(slot.second)];
    if (!oldest || used < *oldest) oldest = used;
  }
  return oldest;
}

std::optional<Clock::time_point> TypingKeymap::latest_use() const {
  std::optional<Clock::time_point> latest;
  for (const auto& [sym, slot] : bound_) {
    const Clock::time_point used = keys_.at(slot.first).used[static_cast<std::size_t>(slot.second)];
    if (!latest || used > *latest) latest = used;
  }
  return latest;
}

void TypingKeymap::clear_bindings() {
  std::vector<unsigned> changed;
  for (auto& [code, key] : keys_) {
    // Keycodes that carry nothing are skipped, so a call with no bindings sends nothing to the
    // server.
    if (std::all_of(key.syms.begin(), key.syms.end(), [](KeySym s) { return s == NoSymbol; })) {
      continue;
    }
    key.syms.fill(NoSymbol);
    changed.push_back(code);
  }
  bound_.clear();
  send_changes(std::move(changed));
}

unsigned TypingKeymap::modifier_key(unsigned bit) const {
  const auto it = modifier_keys_.find(bit);
  return it == modifier_keys_.end() ? 0 : it->second;
}

// Copies one spare key into the local xkb_ description only; send_changes() passes it to the
// server. The keycode must already be in keys_, as the lookup would otherwise create an entry.
void TypingKeymap::write_key(unsigned keycode) {
  const SpareKey& key = keys_[keycode];
  XkbSymMapRec& map = xkb_->map->key_sym_map[keycode];
  const bool empty =
      std::all_of(key.syms.begin(), key.syms.end(), [](KeySym s) { return s == NoSymbol; });
  // With no group the key reports zero symbols, which is how load() recognises a keycode as spare.
  if (empty) {
    XkbResizeKeySyms(xkb_, static_cast<int>(keycode), 0);
    map.kt_index[0] = XkbOneLevelIndex;
    map.group_info = 0;
    map.width = 1;
    return;
  }
  // Resizing can move the symbol storage, so the pointer is taken from this call and not from an
  // earlier one.
  KeySym* syms = XkbResizeKeySyms(xkb_, static_cast<int>(keycode), levels_);
  if (syms == nullptr) return;
  map.kt_index[0] = static_cast<unsigned char>(type_index_);
  map.group_info = kGroupInfoOneGroup;
  map.width = static_cast<unsigned char>(levels_);
  for (int level = 0; level < levels_; ++level)
    syms[level] = key.syms[static_cast<std::size_t>(level)];
}

void TypingKeymap::send_changes(std::vector<unsigned> keycodes) {
  if (keycodes.empty() || xkb_ == nullptr) return;
  // bind() lists a keycode once per slot it fills, and mostly from the highest down. Runs can be
  // found only after sorting and removing repeats.
  std::sort(keycodes.begin(), keycodes.end());
  keycodes.erase(std::unique(keycodes.begin(), keycodes.end()), keycodes.end());
  // One change per run of adjacent keycodes; every keycode of a run is a spare one.
  std::size_t start = 0;
  // Keycodes 250, 251 and 253 become two changes: (250, 2) and (253, 1).
  while (start < keycodes.size()) {
    std::size_t end = start + 1;
    while (end < keycodes.size() && keycodes[end] == keycodes[end - 1] + 1) ++end;
    for (std::size_t k = start; k < end; ++k) write_key(keycodes[k]);
    XkbMapChangesRec changes;
    std::memset(&changes, 0, sizeof changes);
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(keycodes[start]);
    changes.num_key_syms = static_cast<unsigned char>(end - start);
    XkbChangeMap(display_, xkb_, &changes);
    // Noted with the same first keycode and count that the server's MappingNotify will report, so
    // that on_mapping_notify() can recognise the echo and avoid a reload.
    own_changes_.emplace_back(keycodes[start], static_cast<unsigned>(end - start));
    start = end;
  }
  last_change_ = Clock::now();
}

}  // namespace kelo::platform::x11
