// The global keyboard hook: a backend that watches every key event of the desktop on a thread of
// its own and asks its client, one event at a time, whether the event may reach the focused window.
// Interfaces only; linux/ watches X11 (XInput2 raw events, passive grabs, XTest), fake/ is driven
// by tests.
//
// Where a backend cannot hold an event back at the moment it sees it (X11 delivers a key to the
// focused window unless a grab was set up beforehand), it asks the client for the keys to hold back
// (`key_grabs`) and refreshes them after every event and on `refresh_grabs`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/injection_ledger.h"
#include "platform/key_codes.h"
#include "util/result.h"

namespace kelo::platform {

struct KeyEvent {
  VirtualKey key = kVkUnmapped;
  std::uint32_t key_code = 0;  // the backend's own code of the physical key (an X keycode)
  bool down = false;           // false: released
  bool injected = false;       // synthetic input that Kelo itself sent
  bool extended = false;       // right-hand and navigation keys on backends that tell
};

enum class KeyVerdict { kPass, kSwallow };

// Presses of `key` while at least the `modifiers` bits are held (0: whatever is held) are held back
// from the focused window and reported to the client.
struct KeyGrab {
  VirtualKey key = kVkUnmapped;
  std::uint32_t modifiers = 0;
  bool operator==(const KeyGrab&) const = default;
};

// A synthetic key event the hook sends itself (a Ctrl tap that keeps a menu from opening).
struct SyntheticKey {
  VirtualKey key = kVkUnmapped;
  std::uint32_t key_code = 0;  // when not 0, this physical key rather than one found for `key`
  bool down = false;
  bool extended = false;
};

// Implemented by the hotkey logic; called on the hook thread only.
class KeyboardHookClient {
 public:
  virtual ~KeyboardHookClient() = default;
  virtual KeyVerdict on_key_event(const KeyEvent& event) = 0;
  virtual std::vector<KeyGrab> key_grabs() = 0;
  // A grab could not be set up (another program holds the combination); the key is still reported
  // to on_key_event but reaches the focused window too.
  virtual void on_grab_failed(const KeyGrab& grab, const std::string& reason) = 0;
};

class KeyboardHookBackend {
 public:
  virtual ~KeyboardHookBackend() = default;

  // The body of the hook thread. Installs the hook and reports the outcome once through
  // `installed` (the error text names the cause; false from `installed` means nobody waits any
  // more, and the backend then removes the hook and returns). Then delivers events until `stop` is
  // requested (success) or the event loop fails (its error text).
  virtual util::Status run(KeyboardHookClient& client,
                           const std::function<bool(const util::Status&)>& installed,
                           std::stop_token stop) = 0;
  // Any thread: the hook thread asks the client for its grabs again soon.
  virtual void refresh_grabs() = 0;
  // Hook thread, from inside on_key_event: sends synthetic keys once the current event has been
  // dealt with, each noted in the injection ledger so the hook ignores it.
  virtual void send_keys(std::span<const SyntheticKey> keys) = 0;
  // False where a key-up that already happened cannot be held back (X11): the hotkey logic then
  // keeps menus closed at the press instead of at the release.
  virtual bool can_swallow_key_ups() const = 0;
  // Any thread but the hook's: returns once the hook has handled every key event the system had
  // handled when it was called, so the client's view of the keys is as current as the system's;
  // false when that took longer than `limit`. Backends that hand over each event as it happens
  // are always current.
  virtual bool catch_up(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

struct KeyboardHookOptions {
  std::string display;                      // the X display name; $DISPLAY when empty
  std::shared_ptr<InjectionLedger> ledger;  // shared with every other sender of synthetic keys
};

// The desktop's keyboard hook (X11 on Linux).
std::unique_ptr<KeyboardHookBackend> create_keyboard_hook_backend(KeyboardHookOptions options);

}  // namespace kelo::platform
