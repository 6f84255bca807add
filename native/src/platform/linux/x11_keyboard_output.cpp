// Synthetic keyboard input on X11 through XTest, on a connection of its own.
//
// A key event names a keycode; the focused window turns it into a symbol with the keyboard map it
// holds. A character is typed with the key that carries it in the layout in use, else through a
// spare keycode bound to it (TypingKeymap). Before a batch is sent, every character of it that
// needs a spare slot gets one, so the map changes at most once per run of adjacent keycodes per
// batch, and what is bound stays bound across batches and typing runs: map changes are what costs
// (every client reads the map again), and few of them is what makes typing fast.
//
// A key the user holds (the hotkey's own key while live typing runs) is down already: the server
// drops a second press of it, so its characters go through spare keycodes too.
//
// The window reads a key with the map in force when it gets to the key, which may be after later
// changes when it lags behind. A window that answers pings says when it has read the keys
// (TargetReceipts): a slot takes another character once it has, and the window is kept no more
// than `keys_ahead_of_target` keys behind. For a window that does not answer, a slot takes another
// character only `keycode_reuse_delay` (1 s) after a round trip that followed its last key. Slots
// given up are those whose characters are needed last, and the spare keycodes are cleared on a
// thread of their own ("kelo-keymap") `keycode_restore_delay` after the last typing, once the
// window has read what it needs of them. A send never waits for any of this: it stops short and
// tells when to try again (retry_at), so the caller can look at the focus in between.
//
// Every key event is noted in the injection ledger first, so the keyboard hook takes it for Kelo's
// own and not for the user's.
#include <X11/extensions/XTest.h>

#include "platform/linux/x11_keyboard_output_impl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/xtest_keys.h"

namespace kelo::platform::x11 {

bool X11KeyboardOutput::ready() {
  if (failed_) return false;
  if (connection_ && connection_.broken()) {
    // The server went away; whatever was bound there went with it.
    keymap_.reset();
    receipts_.reset();
    watching_answers_ = false;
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
  receipts_.emplace(display_, options_.target_answer_limit);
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
    if (event.type == ClientMessage) {
      if (receipts_->take(event)) ++answers_;
      continue;
    }
    if (event.type != MappingNotify) continue;
    // Kelo's own bindings leave the keys of the layout where they are.
    if (keymap_->on_mapping_notify(event.xmapping)) reload_keys = true;
  }
  if (reload_keys) keys_.load(display_);
  keymap_->refresh();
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

void X11KeyboardOutput::flush(std::size_t keys) {
  receipts_->note_sent(keys);
  // A window that answers pings dates its slots' last use itself; for one that does not, the
  // reuse delay starts once the server has handled the keys (a round trip).
  if (!unflushed_.empty() && !receipts_->confirming(Clock::now())) XSync(display_, False);
  const Clock::time_point now = Clock::now();
  for (const KeySym sym : unflushed_) keymap_->mark_used(sym, now);
  unflushed_.clear();
  if (keys > 0) receipts_->ask(now);
  XFlush(display_);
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
  // A press of a key the user holds would be dropped: another keycode of the key, if it has one.
  const auto free = std::find_if(codes.begin(), codes.end(),
                                 [this](unsigned code) { return held_.count(code) == 0; });
  const unsigned code = free != codes.end() ? *free : codes.front();
  if (down) pressed_[key] = code;
  return code;
}

std::size_t X11KeyboardOutput::send_input(std::span<const KeyInput> events) {
  std::lock_guard lock(mutex_);
  retry_at_.reset();
  if (events.empty() || !ready()) return 0;
  read_events();
  const Clock::time_point started = Clock::now();
  // Typing (not a modifier lifted or pressed again around it) waits for a window far behind.
  const bool typing = runs_ > 0 && std::any_of(events.begin(), events.end(), [](const KeyInput& e) {
                        return e.kind == KeyInput::Kind::kText || e.key == kVkBack;
                      });
  if (typing && receipts_->confirming(started) &&
      receipts_->unconfirmed_keys() > options_.keys_ahead_of_target) {
    // The window is further behind than it is let be: it gets the keys at its own pace.
    retry_at_ = std::min(started + kAnswerPollSlice, receipts_->overdue_at().value_or(started));
    return 0;
  }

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
  std::size_t keys = 0;  // key presses sent
  std::size_t bound_until = bind_ahead(strokes, 0);
  std::optional<KeyStroke> active;  // the key of the character whose up event comes next
  const auto stop_at = [&](std::size_t event) {
    flush(keys);
    return event;
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const KeyInput& e = events[i];
    if (e.kind == KeyInput::Kind::kKey) {
      const unsigned code = keycode_of(e.key, e.down);
      if (code == 0) return stop_at(i);
      send_key(code, e.down);
      if (e.down) ++keys;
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
      flush(keys);
      keys = 0;
      bound_until = bind_ahead(strokes, next_stroke);
      if (bound_until == next_stroke) {
        if (keymap_->slot_count() == 0 || !keymap_->oldest_use()) {
          return stroke.first_event;  // nothing to type this character with
        }
        retry_at_ = slots_retry_at(Clock::now());
        return stroke.first_event;
      }
    }
    ++next_stroke;
    if (upcoming_at_ < upcoming_.size()) ++upcoming_at_;
    const std::optional<KeyStroke> key = stroke_for(stroke.character);
    // Nothing types this character: what was sent before it is all that arrived.
    if (!key) return stop_at(stroke.first_event);
    if (!direct_stroke(stroke.character)) unflushed_.push_back(keysym_for(stroke.character));
    press(*key);
    ++keys;
    active = key;
  }
  flush(keys);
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
  char* state = key_state_.data();
  XQueryKeymap(display_, state);
  key_state_fresh_ = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (const unsigned code : keys_.keycodes_for(keys[i])) {
      if (code < 256 && (state[code / 8] >> (code % 8)) & 1) down[i] = true;
    }
  }
  return down;
}

}  // namespace kelo::platform::x11

namespace kelo::platform {

std::unique_ptr<KeyboardOutput> create_keyboard_output(KeyboardOutputOptions options) {
  return std::make_unique<x11::X11KeyboardOutput>(std::move(options));
}

}  // namespace kelo::platform
