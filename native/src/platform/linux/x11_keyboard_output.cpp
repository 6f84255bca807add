// Synthetic keyboard input on X11 through XTest, on a connection of its own.
//
// A key event names a keycode; the focused window turns it into a symbol with the keyboard map it
// holds. A character is typed with the key that carries it in the layout in use, else through a
// spare keycode bound to it (TypingKeymap). Before a batch is sent, every character of it that
// needs a spare slot gets one, so the map changes at most once per run of adjacent keycodes per
// batch, and what is bound stays bound across batches and typing runs: map changes are what costs
// (every client reads the map again), and few of them is what makes typing fast.
//
// The window reads a key with the map in force when it gets to the key, which may be after later
// changes when it lags behind; so a slot takes another character only `keycode_reuse_delay` (1 s)
// after a round trip that followed its last key, planning with the text still to come so that the
// slots given up are those needed last, and the spare keycodes are cleared on a thread of their
// own ("kelo-keymap") `keycode_restore_delay` after the last typing.
//
// Every key event is noted in the injection ledger first, so the keyboard hook takes it for Kelo's
// own and not for the user's.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>
#undef Status

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/keyboard_output.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_keymap.h"
#include "platform/linux/x11_typing_keymap.h"
#include "platform/linux/xtest_keys.h"
#include "util/named_thread.h"

namespace kelo::platform {
namespace {

using x11::Clock;
using x11::KeyStroke;

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Line breaks and tabs are typed with their keys; other control characters have no key that
// types them (DEL would be the Delete key); everything else goes by its own keysym.
KeySym keysym_for(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return NoSymbol;
  return static_cast<KeySym>(xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)));
}

std::u32string characters_of(std::u16string_view units) {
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
  void begin_typing(std::u16string_view text) override;
  void end_typing() override;

 private:
  // A character among the events.
  struct Stroke {
    std::size_t first_event;  // its first event (the high surrogate's, for a pair)
    std::size_t down_event;   // the event that presses it
    char32_t character;
  };

  bool ready();
  void read_events();
  std::optional<KeyStroke> stroke_for(char32_t c) const;
  // Binds what the strokes from `from` on need, as far as slots can be had now; returns the first
  // stroke that has no key (strokes.size() when all have one).
  std::size_t bind_ahead(const std::vector<Stroke>& strokes, std::size_t from);
  std::size_t next_use(KeySym sym) const;
  void press(const KeyStroke& stroke);
  void release(const KeyStroke& stroke);
  void send_key(unsigned keycode, bool down);
  // Hands what was queued to the server. Slots pressed since count as used once the server has
  // answered a round trip, so their reuse delay starts when it has handled their keys; without such
  // slots nothing waits for the server, which handles the keys while the typing pauses.
  void flush();
  unsigned keycode_of(VirtualKey key, bool down);
  void restore_loop(std::stop_token stop);

  KeyboardOutputOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  x11::DisplayConnection connection_;
  Display* display_ = nullptr;
  bool failed_ = false;  // no XTEST: nothing is ever sent
  int xkb_event_ = -1;
  x11::KeyMap keys_;
  std::optional<x11::TypingKeymap> keymap_;
  std::vector<KeySym> unflushed_;           // bound symbols pressed since the last flush
  std::map<VirtualKey, unsigned> pressed_;  // keycode used for a key's press, for its release

  // What the current typing run will still type, and where each symbol comes in it.
  std::u32string upcoming_;
  std::size_t upcoming_at_ = 0;
  std::unordered_map<KeySym, std::vector<std::size_t>> positions_;

  int runs_ = 0;  // typing runs under way
  bool closing_ = false;
  std::optional<Clock::time_point> restore_at_;
  util::NamedThread restorer_;
};

bool X11KeyboardOutput::ready() {
  if (failed_) return false;
  if (connection_ && connection_.broken()) {
    // The server went away; whatever was bound there went with it.
    keymap_.reset();
    connection_ = x11::DisplayConnection();
    display_ = nullptr;
  }
  if (display_ != nullptr) return true;
  const char* env_display = std::getenv("DISPLAY");
  const std::string name =
      !options_.display.empty() ? options_.display : (env_display ? env_display : "");
  if (name.empty()) return false;
  connection_ = x11::DisplayConnection(XOpenDisplay(name.c_str()));
  if (!connection_) return false;
  display_ = connection_.get();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    failed_ = true;
    connection_ = x11::DisplayConnection();
    display_ = nullptr;
    return false;
  }
  XTestGrabControl(display_, True);  // typing goes on while another client grabs the server
  // Told when the group or a lock changes, instead of asking before every batch.
  XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify,
                        XkbGroupStateMask | XkbModifierLockMask,
                        XkbGroupStateMask | XkbModifierLockMask);
  int opcode = 0, error_base = 0, major_version = XkbMajorVersion, minor_version = XkbMinorVersion;
  XkbQueryExtension(display_, &opcode, &xkb_event_, &error_base, &major_version, &minor_version);
  keys_.load(display_);
  keymap_.emplace(display_);
  return true;
}

void X11KeyboardOutput::read_events() {
  bool reload_keys = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == xkb_event_) {
      keymap_->on_state_change();
      continue;
    }
    if (event.type != MappingNotify) continue;
    keymap_->on_mapping_notify(event.xmapping);
    reload_keys = true;
  }
  if (reload_keys) keys_.load(display_);
  keymap_->refresh();
}

std::optional<KeyStroke> X11KeyboardOutput::stroke_for(char32_t c) const {
  if (c == U'\n' || c == U'\r' || c == U'\t') {
    const KeyCode code = XKeysymToKeycode(display_, keysym_for(c));
    if (code == 0) return std::nullopt;
    return KeyStroke{code, 0};
  }
  if (auto direct = keymap_->direct(c)) return direct;
  return keymap_->bound(keysym_for(c));
}

std::size_t X11KeyboardOutput::next_use(KeySym sym) const {
  const auto it = positions_.find(sym);
  if (it == positions_.end()) return SIZE_MAX;
  const auto next = std::lower_bound(it->second.begin(), it->second.end(), upcoming_at_);
  return next == it->second.end() ? SIZE_MAX : *next - upcoming_at_;
}

std::size_t X11KeyboardOutput::bind_ahead(const std::vector<Stroke>& strokes, std::size_t from) {
  // The symbols still to bind, in the order the strokes need them, up to the first that cannot.
  std::vector<KeySym> needed;
  std::vector<std::size_t> first_need;  // the stroke that first needs each
  for (std::size_t i = from; i < strokes.size(); ++i) {
    const char32_t c = strokes[i].character;
    if (c == U'\n' || c == U'\r' || c == U'\t' || keymap_->direct(c)) continue;
    const KeySym sym = keysym_for(c);
    if (sym == NoSymbol) continue;
    if (std::find(needed.begin(), needed.end(), sym) != needed.end()) continue;
    needed.push_back(sym);
    first_need.push_back(i);
  }
  const std::size_t bound = keymap_->bind(needed, Clock::now() - options_.keycode_reuse_delay,
                                          [this](KeySym sym) { return next_use(sym); });
  return bound < needed.size() ? first_need[bound] : strokes.size();
}

void X11KeyboardOutput::send_key(unsigned keycode, bool down) {
  x11::send_xtest_key(display_, *options_.ledger, keycode, down);
}

void X11KeyboardOutput::press(const KeyStroke& stroke) {
  for (unsigned bit = 1; bit <= Mod5Mask; bit <<= 1) {
    const unsigned code = (stroke.modifiers & bit) != 0 ? keymap_->modifier_key(bit) : 0;
    if (code != 0) send_key(code, true);
  }
  send_key(stroke.keycode, true);
}

void X11KeyboardOutput::release(const KeyStroke& stroke) {
  send_key(stroke.keycode, false);
  for (unsigned bit = Mod5Mask; bit != 0; bit >>= 1) {
    const unsigned code = (stroke.modifiers & bit) != 0 ? keymap_->modifier_key(bit) : 0;
    if (code != 0) send_key(code, false);
  }
}

void X11KeyboardOutput::flush() {
  if (unflushed_.empty()) {
    XFlush(display_);
    return;
  }
  XSync(display_, False);
  const Clock::time_point now = Clock::now();
  for (const KeySym sym : unflushed_) keymap_->mark_used(sym, now);
  unflushed_.clear();
}

unsigned X11KeyboardOutput::keycode_of(VirtualKey key, bool down) {
  if (!down) {
    if (const auto it = pressed_.find(key); it != pressed_.end()) {
      const unsigned code = it->second;
      pressed_.erase(it);
      return code;
    }
    // A key Kelo did not press (one the user holds): the keycode of it that is down.
    char state[32] = {};
    XQueryKeymap(display_, state);
    for (const unsigned code : keys_.keycodes_for(key)) {
      if (code < 256 && (state[code / 8] >> (code % 8)) & 1) return code;
    }
  }
  auto codes = keys_.keycodes_for(key);
  if (codes.empty() && key >= 0x41 && key <= 0x5A) {
    // A letter for a chord while the first group is not a Latin layout: the key that carries the
    // letter in any group (Ctrl+C is found by key in every layout).
    if (const KeyCode code = XKeysymToKeycode(display_, XK_a + (key - 0x41)); code != 0) {
      codes.push_back(code);
    }
  }
  if (codes.empty()) return 0;
  if (down) pressed_[key] = codes.front();
  return codes.front();
}

std::size_t X11KeyboardOutput::send_input(std::span<const KeyInput> events) {
  std::lock_guard lock(mutex_);
  if (events.empty() || !ready()) return 0;
  read_events();

  // The characters among the events; a surrogate pair is one, pressed with its low unit.
  std::vector<Stroke> strokes;
  // No std::optional here: GCC 12 at -O3 reads it as maybe uninitialized once inlined.
  constexpr std::size_t kNoHigh = SIZE_MAX;
  std::size_t high_at = kNoHigh;
  char16_t high = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const KeyInput& e = events[i];
    if (e.kind != KeyInput::Kind::kText || !e.down) continue;
    if (is_high_surrogate(e.unit)) {
      high_at = i;
      high = e.unit;
      continue;
    }
    if (is_low_surrogate(e.unit) && high_at != kNoHigh) {
      const char32_t c = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                         (static_cast<char32_t>(e.unit) - 0xDC00);
      strokes.push_back({high_at, i, c});
    } else {
      strokes.push_back({i, i, is_low_surrogate(e.unit) ? U'\uFFFD' : char32_t{e.unit}});
    }
    high_at = kNoHigh;
  }

  std::size_t next_stroke = 0;
  std::size_t bound_until = bind_ahead(strokes, 0);
  std::optional<KeyStroke> active;  // the key of the character whose up event comes next
  for (std::size_t i = 0; i < events.size(); ++i) {
    const KeyInput& e = events[i];
    if (e.kind == KeyInput::Kind::kKey) {
      const unsigned code = keycode_of(e.key, e.down);
      if (code == 0) {
        flush();
        return i;
      }
      send_key(code, e.down);
      continue;
    }
    if (next_stroke >= strokes.size() || strokes[next_stroke].down_event != i) {
      // The up events; the high unit of a pair is typed with its low unit.
      if (!e.down && active && !is_high_surrogate(e.unit)) {
        release(*active);
        active.reset();
      }
      continue;
    }
    const Stroke& stroke = strokes[next_stroke];
    if (next_stroke == bound_until) {
      // Every slot was used a moment ago: send what is queued, and bind once one may change.
      flush();
      bound_until = bind_ahead(strokes, next_stroke);
      while (bound_until == next_stroke) {
        const auto oldest = keymap_->oldest_use();
        if (!oldest || keymap_->slot_count() == 0) {
          flush();
          return stroke.first_event;  // nothing to type this character with
        }
        std::this_thread::sleep_until(*oldest + options_.keycode_reuse_delay +
                                      std::chrono::milliseconds(1));
        bound_until = bind_ahead(strokes, next_stroke);
      }
    }
    ++next_stroke;
    if (upcoming_at_ < upcoming_.size()) ++upcoming_at_;
    const std::optional<KeyStroke> key = stroke_for(stroke.character);
    if (!key) {
      // Nothing types this character: what was sent before it is all that arrived.
      flush();
      return stroke.first_event;
    }
    if (!keymap_->direct(stroke.character)) unflushed_.push_back(keysym_for(stroke.character));
    press(*key);
    active = key;
  }
  flush();
  if (connection_.broken()) return 0;
  return events.size();
}

bool X11KeyboardOutput::is_key_down(VirtualKey key) { return keys_down({&key, 1}).front(); }

// One round trip for all: the server may be busy with the target's own requests around a paste.
std::vector<bool> X11KeyboardOutput::keys_down(std::span<const VirtualKey> keys) {
  std::lock_guard lock(mutex_);
  std::vector<bool> down(keys.size(), false);
  if (!ready()) return down;
  read_events();
  char state[32] = {};
  XQueryKeymap(display_, state);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (const unsigned code : keys_.keycodes_for(keys[i])) {
      if (code < 256 && (state[code / 8] >> (code % 8)) & 1) down[i] = true;
    }
  }
  return down;
}

void X11KeyboardOutput::begin_typing(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  ++runs_;
  restore_at_.reset();
  upcoming_ = characters_of(text);
  upcoming_at_ = 0;
  positions_.clear();
  for (std::size_t i = 0; i < upcoming_.size(); ++i) {
    positions_[keysym_for(upcoming_[i])].push_back(i);
  }
}

void X11KeyboardOutput::end_typing() {
  std::lock_guard lock(mutex_);
  if (runs_ > 0) --runs_;
  if (runs_ > 0) return;
  pressed_.clear();
  upcoming_.clear();
  positions_.clear();
  upcoming_at_ = 0;
  if (!keymap_ || !keymap_->has_bindings()) return;
  restore_at_ =
      std::max(keymap_->latest_use().value_or(Clock::time_point{}), keymap_->last_change()) +
      options_.keycode_restore_delay;
  if (!restorer_.joinable()) {
    auto thread = util::spawn_named_thread("kelo-keymap",
                                           [this](std::stop_token stop) { restore_loop(stop); });
    if (thread) restorer_ = std::move(thread.value());
  }
  changed_.notify_all();
}

void X11KeyboardOutput::restore_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::stop_callback wake(stop, [this] { changed_.notify_all(); });
  while (!stop.stop_requested() && !closing_) {
    if (!restore_at_) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < *restore_at_) {
      changed_.wait_until(lock, *restore_at_);
      continue;
    }
    restore_at_.reset();
    if (runs_ > 0 || !keymap_ || display_ == nullptr || connection_.broken()) continue;
    read_events();
    keymap_->clear_bindings();
    XSync(display_, False);
  }
}

}  // namespace

std::unique_ptr<KeyboardOutput> create_keyboard_output(KeyboardOutputOptions options) {
  return std::make_unique<X11KeyboardOutput>(std::move(options));
}

}  // namespace kelo::platform
