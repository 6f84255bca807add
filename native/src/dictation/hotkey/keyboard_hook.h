// The global hotkey service: the hook thread "kelo-keyboard-hook", the installed hotkey and the
// three callbacks the hook reports to (hotkey pressed or released, Escape while armed, any other
// physical key press). Start-up registers the callbacks and starts the hook; the settings command
// changes the hotkey; the session arms Escape. Registered with the application handle as its own
// managed state, so it exists before `AppState` (start-up installs the configured hotkey first).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/app_handle.h"
#include "dictation/hotkey/hook_state.h"
#include "platform/keyboard_hook.h"
#include "util/result.h"

namespace kelo::dictation {

// Called on the hook thread; each must return at once (spawn a task for real work).
using HotkeyCallback = std::function<void(bool pressed)>;
using HookCallback = std::function<void()>;
using KeyReleaseCallback = std::function<void(platform::VirtualKey key)>;

struct KeyboardHookServiceOptions {
  std::chrono::milliseconds start_timeout{5000};  // for the hook thread's report
  std::chrono::milliseconds catch_up_limit{100};  // longest wait in catch_up_with_server
};

class KeyboardHook {
 public:
  explicit KeyboardHook(std::unique_ptr<platform::KeyboardHookBackend> backend,
                        KeyboardHookServiceOptions options = {});
  // Stops the hook thread and removes the hook.
  ~KeyboardHook();
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;

  HotkeyHookState& state();

  struct Impl;

 private:
  friend util::Status set_hotkey(KeyboardHook&, std::string_view);
  friend util::Status register_cancel_callback(KeyboardHook&, HookCallback);
  friend util::Status register_user_input_callback(KeyboardHook&, HookCallback);
  friend util::Status register_key_release_callback(KeyboardHook&, KeyReleaseCallback);
  friend util::Status start_keyboard_hook(KeyboardHook&, HotkeyCallback);
  friend void set_escape_cancel_armed(KeyboardHook&, bool);
  friend void mark_callback_registries_poisoned(KeyboardHook&);
  friend bool physically_held(const KeyboardHook&, platform::VirtualKey);
  friend bool catch_up_with_server(KeyboardHook&);
  std::shared_ptr<Impl> impl_;
};

// Installs the hotkey text at once, or when the hotkey held now is released. The error is
// "Unsupported hotkey: {text}"; the installed hotkey then stays.
util::Status set_hotkey(KeyboardHook& hook, std::string_view text);
// Each replaces an earlier callback. Errors: "Cancel callback registry is poisoned",
// "User-input callback registry is poisoned".
util::Status register_cancel_callback(KeyboardHook& hook, HookCallback callback);
util::Status register_user_input_callback(KeyboardHook& hook, HookCallback callback);
// Every key the user lets go of (Kelo's own synthetic keys left out), after the hook has noted
// it; typing uses it to take back a modifier it pressed for the user. Error: "Key-release
// callback registry is poisoned".
util::Status register_key_release_callback(KeyboardHook& hook, KeyReleaseCallback callback);
// Registers the hotkey callback, starts the hook thread and waits for it to report (5 s). Errors:
// "Hook callback registry is poisoned", "Failed to spawn keyboard hook thread: {e}", "Keyboard
// hook initialization timed out: {e}", or the hook's own "Failed to install global keyboard hook:
// {e}". A second call only replaces the callback.
util::Status start_keyboard_hook(KeyboardHook& hook, HotkeyCallback callback);
// Escape cancels the session while armed (the session arms it at its start and disarms it when
// processing begins, on cancel and on a failed start).
void set_escape_cancel_armed(KeyboardHook& hook, bool armed);

// Whether the user holds the key on the keyboard now, as the hook saw it (Kelo's own synthetic
// keys do not count). Any thread; typing asks it before it presses a lifted modifier again.
bool physically_held(const KeyboardHook& hook, platform::VirtualKey key);
// Waits (up to 100 ms) until the hook has handled every key event the server had handled, so
// physically_held answers as the server would; false when it could not. Not on the hook thread.
bool catch_up_with_server(KeyboardHook& hook);

// For tests: the three callback registries as a failed holder would leave them.
void mark_callback_registries_poisoned(KeyboardHook& hook);

// The user-input callback start-up registers: the first physical key press during live typing
// marks the session, and guarded typing stops reconciling the target for the rest of it.
void on_physical_user_input(const core::AppHandle& app);

}  // namespace kelo::dictation
