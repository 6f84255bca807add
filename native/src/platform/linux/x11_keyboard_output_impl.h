// The XTest keyboard output's state, shared by its two source files: x11_keyboard_output.cpp
// (the connection, sending keys, the key state) and x11_keyboard_slots.cpp (typing runs, the
// spare keycodes' bindings, waiting for the window, clearing the bindings). Internal to the Linux
// backend.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>
#undef Status

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/keyboard_output.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_keymap.h"
#include "platform/linux/x11_target_receipts.h"
#include "platform/linux/x11_typing_keymap.h"
#include "util/named_thread.h"

namespace kelo::platform::x11 {

// How long a wait for a window's answer lasts before the caller looks at the focus again.
inline constexpr std::chrono::milliseconds kAnswerPollSlice{25};

inline bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Line breaks and tabs are typed with their keys; other control characters have no key that
// types them (DEL would be the Delete key); everything else goes by its own keysym.
inline KeySym keysym_for(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return NoSymbol;
  return static_cast<KeySym>(xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)));
}

inline std::u32string characters_of(std::u16string_view units) {
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (is_high_surrogate(units[i]) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(units[++i]) - 0xDC00);
    } else if (is_high_surrogate(units[i]) || is_low_surrogate(units[i])) {
      c = 0xFFFD;
    }
    out += c;
  }
  return out;
}

class X11KeyboardOutput final : public KeyboardOutput {
 public:
  explicit X11KeyboardOutput(KeyboardOutputOptions options) : options_(std::move(options)) {
    if (!options_.ledger) options_.ledger = std::make_shared<InjectionLedger>();
  }

  ~X11KeyboardOutput() override {
    {
      util::NamedThread restorer;
      {
        std::lock_guard lock(mutex_);
        restorer = std::move(restorer_);
        closing_ = true;
      }
      changed_.notify_all();
    }  // the restorer is asked to stop and waited for
    std::lock_guard lock(mutex_);
    if (keymap_ && !connection_.broken()) {
      keymap_->clear_bindings();
      XSync(display_, False);
    }
    keymap_.reset();
  }

  std::size_t send_input(std::span<const KeyInput> events) override;
  bool is_key_down(VirtualKey key) override;
  std::vector<bool> keys_down(std::span<const VirtualKey> keys) override;
  void begin_typing(std::u16string_view text, WindowId target) override;
  void end_typing() override;
  std::optional<Clock::time_point> retry_at() override;
  void wait(Clock::time_point until) override;

 private:
  // A character among the events.
  struct Stroke {
    std::size_t first_event;  // its first event (the high surrogate's, for a pair)
    std::size_t down_event;   // the event that presses it
    char32_t character;
  };

  bool ready();
  void read_events();
  // The key that types `c` as the map is, unless the user holds that key down.
  std::optional<KeyStroke> direct_stroke(char32_t c) const;
  std::optional<KeyStroke> stroke_for(char32_t c) const;
  // Binds what the strokes from `from` on need, as far as slots can be had now; returns the first
  // stroke that has no key (strokes.size() when all have one).
  std::size_t bind_ahead(const std::vector<Stroke>& strokes, std::size_t from);
  std::size_t next_use(KeySym sym) const;
  // Whether a spare slot last used at `used` may carry something else now: the window has read
  // that key, or (a window that does not say) `delay` has passed since.
  bool may_change(Clock::time_point used, Clock::duration delay, Clock::time_point now) const;
  // When bound slots may change, as far as time tells; a window that answers is asked to.
  Clock::time_point slots_retry_at(Clock::time_point now);
  void press(const KeyStroke& stroke);
  void release(const KeyStroke& stroke);
  void send_key(unsigned keycode, bool down);
  // Hands what was queued to the server. Slots pressed since count as used once the server has
  // answered a round trip, so their reuse delay starts when it has handled their keys; without such
  // slots nothing waits for the server, which handles the keys while the typing pauses. A window
  // that answers pings is asked to confirm the keys.
  void flush(std::size_t keys);
  unsigned keycode_of(VirtualKey key, bool down);
  void restore_loop(std::stop_token stop);
  bool may_clear(Clock::time_point now);

  KeyboardOutputOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  x11::DisplayConnection connection_;
  Display* display_ = nullptr;
  bool failed_ = false;  // no XTEST: nothing is ever sent
  int xkb_event_ = -1;
  x11::KeyMap keys_;
  std::optional<x11::TypingKeymap> keymap_;
  std::optional<x11::TargetReceipts> receipts_;
  // Windows answer pings to the root window, seen by those that watch its children: watched
  // while typing or its bindings are under way only, so an idle connection gathers no events.
  void watch_answers(bool on);
  bool watching_answers_ = false;
  std::size_t answers_ = 0;                 // pings answered so far (waits end on a new one)
  std::vector<KeySym> unflushed_;           // bound symbols pressed since the last flush
  std::map<VirtualKey, unsigned> pressed_;  // keycode used for a key's press, for its release
  std::set<unsigned> held_;                 // keycodes the user holds during the typing run
  // The keys down at the last look (keys_down); fresh until a typing run begins with it: a run
  // begins right after the look that lifts the user's modifiers.
  std::array<char, 32> key_state_{};
  bool key_state_fresh_ = false;
  std::optional<Clock::time_point> retry_at_;

  // What the current typing run will still type, and where each symbol comes in it.
  std::u32string upcoming_;
  std::size_t upcoming_at_ = 0;
  std::unordered_map<KeySym, std::vector<std::size_t>> positions_;

  int runs_ = 0;  // typing runs under way
  bool closing_ = false;
  std::optional<Clock::time_point> restore_at_;
  util::NamedThread restorer_;
};

}  // namespace kelo::platform::x11
