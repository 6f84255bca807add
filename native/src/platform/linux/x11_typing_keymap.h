// The keyboard map as Kelo types with it on X11: which key (and which modifiers) types a
// character with the map as it is, and spare keycodes (keycodes that carry nothing) bound to the
// characters no key carries. A spare keycode carries up to four characters, one per level (none,
// Shift, level 3, Shift + level 3) where the layout has a level-3 key, else two; so a few dozen
// characters fit at once, and a text rarely needs a keycode to change what it carries. Changes
// are made through XKB, one per run of adjacent keycodes. Internal to the Linux backend; not
// thread-safe (its owner locks).
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelo::platform::x11 {

using Clock = std::chrono::steady_clock;

// A key and the real X modifiers held with it to type one symbol.
struct KeyStroke {
  unsigned keycode = 0;
  unsigned modifiers = 0;
};

class TypingKeymap {
 public:
  explicit TypingKeymap(Display* display) : display_(display) {}
  ~TypingKeymap();
  TypingKeymap(const TypingKeymap&) = delete;
  TypingKeymap& operator=(const TypingKeymap&) = delete;

  // A MappingNotify seen on the connection: Kelo's own changes are recognised, any other means
  // the map must be read again (the answer: true).
  bool on_mapping_notify(const XMappingEvent& event);
  // The group or the locked modifiers changed (XkbStateNotify, which the owner selects).
  void on_state_change() { direct_for_.reset(); }
  // Reads the map again if someone else changed it, and the group and locks in use.
  void refresh();

  // The key that types `c` as the map is (Shift where its second level does).
  std::optional<KeyStroke> direct(char32_t c) const;
  // The spare slot that carries `sym`, if one does.
  std::optional<KeyStroke> bound(KeySym sym) const;
  // Binds the symbols in `needed` (in order) that no slot carries yet, as far as slots can take
  // them: a free slot, else (before `free_only_from`) one whose last use `may_change` accepts,
  // preferring the one whose symbol `next_use` says is needed last (SIZE_MAX: not again). Returns
  // how many of `needed` are carried afterwards, counted from the start. Sends the changes.
  std::size_t bind(std::span<const KeySym> needed,
                   const std::function<bool(Clock::time_point last_use)>& may_change,
                   const std::function<std::size_t(KeySym)>& next_use,
                   std::size_t free_only_from = SIZE_MAX);
  void mark_used(KeySym sym, Clock::time_point at);
  // The oldest last use of a bound slot, if any is bound.
  std::optional<Clock::time_point> oldest_use() const;
  // When a binding last changed, and when a bound slot was last used.
  Clock::time_point last_change() const { return last_change_; }
  std::optional<Clock::time_point> latest_use() const;
  bool has_bindings() const { return !bound_.empty(); }
  std::size_t slot_count() const { return keys_.size() * levels_; }
  // Every spare keycode back to carrying nothing.
  void clear_bindings();
  // The key that holds down one real modifier bit (Shift, the level-3 modifier), or 0.
  unsigned modifier_key(unsigned bit) const;

 private:
  struct SpareKey {
    std::array<KeySym, 4> syms{NoSymbol, NoSymbol, NoSymbol, NoSymbol};
    std::array<Clock::time_point, 4> used{};
  };
  void load();
  void choose_levels();
  void write_key(unsigned keycode);
  void send_changes(std::vector<unsigned> keycodes);

  Display* display_;
  XkbDescPtr xkb_ = nullptr;
  bool stale_ = true;
  std::deque<std::pair<unsigned, unsigned>> own_changes_;  // (first keycode, count) echoes due
  std::optional<std::pair<int, unsigned>> direct_for_;     // group and locked modifiers
  Clock::time_point last_change_{};
  std::unordered_map<char32_t, KeyStroke> direct_;
  std::map<unsigned, SpareKey> keys_;                           // spare keycode -> what it carries
  std::unordered_map<KeySym, std::pair<unsigned, int>> bound_;  // symbol -> keycode, level
  int levels_ = 1;
  int type_index_ = XkbOneLevelIndex;
  std::array<unsigned, 4> level_modifiers_{};
  std::map<unsigned, unsigned> modifier_keys_;  // real modifier bit -> keycode
};

}  // namespace kelo::platform::x11
