// Synthetic keyboard input: the key events Kelo types into the focused window, and the state of
// the keys as that window sees it. Interfaces only; linux/ sends through XTest, fake/ records for
// tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/key_codes.h"

namespace kelo::platform {

// One synthetic key event: a key going down or up, or one UTF-16 code unit of text going down or
// up. A character above U+FFFF is two units (a surrogate pair), counted the way the text counts
// it; a backend that types whole characters joins the pair and counts it as its four events.
struct KeyInput {
  enum class Kind : std::uint8_t { kKey, kText };
  Kind kind = Kind::kKey;
  VirtualKey key = kVkUnmapped;  // kKey
  char16_t unit = 0;             // kText
  bool down = true;

  static KeyInput key_down(VirtualKey k) { return {Kind::kKey, k, 0, true}; }
  static KeyInput key_up(VirtualKey k) { return {Kind::kKey, k, 0, false}; }
  static KeyInput text_down(char16_t u) { return {Kind::kText, kVkUnmapped, u, true}; }
  static KeyInput text_up(char16_t u) { return {Kind::kText, kVkUnmapped, u, false}; }
  bool operator==(const KeyInput&) const = default;
};

class KeyboardOutput {
 public:
  virtual ~KeyboardOutput() = default;
  // Sends the events in order, with no other input between them where the system allows, and
  // returns how many it accepted: all of them, or those before the first it could not send
  // (nothing after that one was sent).
  virtual std::size_t send_input(std::span<const KeyInput> events) = 0;
  // Whether the key is down now, as the focused window sees it; the generic Ctrl, Alt and Shift
  // keys are down when either side is.
  virtual bool is_key_down(VirtualKey key) = 0;
  // `is_key_down` for each of `keys`, in their order; a backend that can answers from one look at
  // the keyboard rather than one per key.
  virtual std::vector<bool> keys_down(std::span<const VirtualKey> keys) {
    std::vector<bool> down;
    down.reserve(keys.size());
    for (const VirtualKey key : keys) down.push_back(is_key_down(key));
    return down;
  }
  // A run of typing starts that will type `text` (UTF-16) into `target` (the window with the
  // focus; 0 when not known), so a backend that must prepare keys for characters can plan ahead.
  virtual void begin_typing(std::u16string_view text, WindowId target) = 0;
  // The run is over: what the backend changed on the desktop to type is put back, now or soon.
  virtual void end_typing() = 0;
  // After a send that stopped short with nothing wrong: the keys it needs next cannot be used yet
  // (the window may still be reading keys sent with them), or the window is further behind than
  // typing lets it be. When to send the rest; empty after a send that stopped at a fault.
  virtual std::optional<std::chrono::steady_clock::time_point> retry_at() { return std::nullopt; }
  // Waits until `until`, or less once the window may have caught up.
  virtual void wait(std::chrono::steady_clock::time_point until) {
    std::this_thread::sleep_until(until);
  }
};

struct KeyboardOutputOptions {
  std::string display;                      // the X display name; $DISPLAY when empty
  std::shared_ptr<InjectionLedger> ledger;  // every key event is noted here before it is sent
  // X11 types a character that no key carries by binding it to a spare keycode. A window may
  // still be working through keys sent earlier when a binding changes, and it reads a key with the
  // binding in force when it gets to it; so a keycode slot takes another character only once the
  // window has read its last key: a window that answers pings says when; for one that does not,
  // after the server has handled the key (a round trip) and this long after that. The spare
  // keycodes are cleared `keycode_restore_delay` after the last typing (a typing run soon after
  // reuses what is bound), and not before the window has read their keys.
  std::chrono::milliseconds keycode_reuse_delay{1000};
  std::chrono::milliseconds keycode_restore_delay{3000};
  // A window that answers pings gets keys no more than this many ahead of what it has read: a
  // slow program gets them at its own pace rather than in a flood it may drop keys from.
  std::size_t keys_ahead_of_target = 64;
  // How long a window may take to answer before it counts as not answering (hung): typing then
  // goes on by time alone.
  std::chrono::milliseconds target_answer_limit{5000};
};

// The desktop's keyboard output (XTest on X11). It opens its own connection on first use; without
// one nothing is accepted and no key is down.
std::unique_ptr<KeyboardOutput> create_keyboard_output(KeyboardOutputOptions options);

}  // namespace kelo::platform
