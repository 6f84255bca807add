/*
 * Runs the keyboard hook on its own thread and connects it to the rest of the program. The backend
 * hands each key event to the implementation object, which asks the engine for a decision, carries
 * out its actions in order and returns the verdict. Callbacks sit in guarded slots that other
 * threads fill and the hook thread calls. Starting stores the hotkey callback, spawns the thread
 * and waits for its report on the installation. The implementation object is shared with the
 * thread, so it outlives the hook object if the thread is still running.
 */
#include "dictation/hotkey/keyboard_hook.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "diagnostics/logger.h"
#include "dictation/hotkey/hook_engine.h"
#include "dictation/session/session_state.h"
#include "util/bounded_channel.h"
#include "util/guarded.h"
#include "util/named_thread.h"

namespace kelo::dictation {
namespace {

constexpr char kHotkeyCallbackFailed[] =
    "Hotkey callback panicked; the panic was contained at the WinAPI boundary";
constexpr char kCancelCallbackFailed[] =
    "Cancel callback panicked; the panic was contained at the WinAPI boundary";
constexpr char kUserInputCallbackFailed[] =
    "User-input callback panicked; the panic was contained at the OS hook boundary";
constexpr char kKeyReleaseCallbackFailed[] =
    "Key-release callback panicked; the panic was contained at the OS hook boundary";

// Takes the callback out of its slot, calls it outside the lock with any failure contained, and
// puts it back unless the slot went bad meanwhile (one registered meanwhile is replaced).
template <typename Callback, typename... Args>
void invoke_callback(util::Guarded<std::optional<Callback>>& slot, const char* failure_message,
                     Args... args) {
  std::optional<Callback> callback;
  {
    auto lock = slot.lock();
    if (lock.was_poisoned()) {
      diagnostics::log_error("Hotkey", failure_message);
      return;
    }
    // The slot stays empty during the call, and the lock is free, so a callback may register into
    // its own slot without a deadlock.
    callback = std::exchange(*lock, std::nullopt);
  }
  if (!callback) return;
  try {
    // A slot can hold a callback that is itself empty; it is skipped and put back.
    if (*callback) (*callback)(args...);
  } catch (...) {
    diagnostics::log_error("Hotkey", failure_message);
  }
  auto lock = slot.lock();
  if (!lock.was_poisoned()) *lock = std::move(callback);
}

// Replaces whatever the slot held. A poisoned slot refuses with the caller's text, and the new
// callback is dropped.
template <typename Callback>
util::Status register_in(util::Guarded<std::optional<Callback>>& slot, Callback callback,
                         const char* poisoned_text) {
  auto lock = slot.lock();
  if (lock.was_poisoned()) return util::fail(poisoned_text);
  *lock = std::move(callback);
  return {};
}

}  // namespace

// Shared by the hook object and the hook thread. The engine is told to tap Ctrl at the press
// exactly when the backend cannot hold key-ups back.
struct KeyboardHook::Impl final : platform::KeyboardHookClient {
  Impl(std::unique_ptr<platform::KeyboardHookBackend> hook_backend,
       KeyboardHookServiceOptions service_options)
      : backend(std::move(hook_backend)),
        options(service_options),
        engine(state, !backend->can_swallow_key_ups()) {}

  // Runs on the hook thread, and the verdict is returned only after the callbacks have finished,
  // so a slow callback delays the key.
  platform::KeyVerdict on_key_event(const platform::KeyEvent& event) override {
    const HookDecision decision = engine.on_key_event(event);
    for (const HookAction action : decision.actions) {
      switch (action) {
        case HookAction::kReportPress:
          invoke_callback(hotkey_callback_slot, kHotkeyCallbackFailed, true);
          break;
        case HookAction::kReportRelease:
          invoke_callback(hotkey_callback_slot, kHotkeyCallbackFailed, false);
          break;
        case HookAction::kApplyDeferred:
          // The engine lists this right after the release report, so the callback has seen the old
          // hotkey end before the new one takes over.
          apply_deferred_hotkey(state);
          break;
        case HookAction::kCancel:
          invoke_callback(cancel_callback_slot, kCancelCallbackFailed);
          break;
        case HookAction::kUserInput:
          invoke_callback(user_input_callback_slot, kUserInputCallbackFailed);
          break;
        case HookAction::kCtrlTap: {
          const platform::SyntheticKey tap[] = {{platform::kVkControl, 0, true, false},
                                                {platform::kVkControl, 0, false, false}};
          backend->send_keys(tap);
          break;
        }
        case HookAction::kCtrlTapThenRelease: {
          // The user's own key-up was swallowed, so the last entry replaces it for the focused
          // window; it carries the original key code and extended flag.
          const platform::SyntheticKey keys[] = {
              {platform::kVkControl, 0, true, false},
              {platform::kVkControl, 0, false, false},
              {event.key, event.key_code, false, event.extended}};
          backend->send_keys(keys);
          break;
        }
      }
    }
    // Reports physical key-ups, swallowed ones included. The engine has recorded the event by now,
    // so physically_held no longer counts this key.
    if (!event.injected && !event.down) {
      invoke_callback(key_release_callback_slot, kKeyReleaseCallbackFailed, event.key);
    }
    return decision.swallow ? platform::KeyVerdict::kSwallow : platform::KeyVerdict::kPass;
  }

  std::vector<platform::KeyGrab> key_grabs() override { return engine.key_grabs(); }

  // The reason is placed in the middle of a sentence, after "is", and has to read on from there.
  void on_grab_failed(const platform::KeyGrab& grab, const std::string& reason) override {
    diagnostics::log_error(
        "Hotkey", "Failed to install global keyboard hook: " +
                      describe_key_combination(grab.modifiers, grab.key) + " is " + reason +
                      "; Kelo still sees it, but the focused window gets it too");
  }

  void run_thread(util::Sender<util::Status> report, std::stop_token stop) {
    bool installed = false;
    const util::Status result = backend->run(
        *this,
        [&](const util::Status& status) {
          const bool delivered = report.try_send(status) == util::SendStatus::Sent;
          // Counts as installed only if the starter also got the report; a failure to install
          // reaches it that way and is not logged again below.
          installed = status.ok() && delivered;
          return delivered;
        },
        stop);
    // Drops the sender, so a starter still waiting learns at once that no report will come.
    report.reset();
    if (installed && !result) {
      diagnostics::log_error("Hotkey", "Keyboard message loop failed: " + result.error());
    }
  }

  // state and backend must stay declared before engine: members are built in this order, and the
  // engine's constructor call refers to the one and queries the other.
  HotkeyHookState state;
  std::unique_ptr<platform::KeyboardHookBackend> backend;
  KeyboardHookServiceOptions options;
  HookEngine engine;  // hook thread only; its key state may be read from any thread
  util::Guarded<std::optional<HotkeyCallback>> hotkey_callback_slot{"hotkey callback"};
  util::Guarded<std::optional<HookCallback>> cancel_callback_slot{"cancel callback"};
  util::Guarded<std::optional<HookCallback>> user_input_callback_slot{"user-input callback"};
  util::Guarded<std::optional<KeyReleaseCallback>> key_release_callback_slot{
      "key-release callback"};
  // Guards thread and started.
  std::mutex thread_mutex;
  util::NamedThread thread;
  bool started = false;
};

KeyboardHook::KeyboardHook(std::unique_ptr<platform::KeyboardHookBackend> backend,
                           KeyboardHookServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(backend), options)) {}

KeyboardHook::~KeyboardHook() {
  // Moved out because the thread's function holds a reference to the implementation object that
  // owns the thread; left there, the two would keep each other alive. Declared outside the block,
  // so the wait happens after the mutex is released.
  util::NamedThread thread;
  {
    std::lock_guard lock(impl_->thread_mutex);
    thread = std::move(impl_->thread);
  }
  // Destroying it asks the hook thread to stop and waits; the thread holds the state until then.
}

HotkeyHookState& KeyboardHook::state() { return impl_->state; }

util::Status set_hotkey(KeyboardHook& hook, std::string_view text) {
  util::Status installed = install_hotkey(hook.impl_->state, text);
  // The state is changed first because the grabs are computed from it. A deferred change also
  // counts as success and refreshes them.
  if (installed) hook.impl_->backend->refresh_grabs();
  return installed;
}

util::Status register_cancel_callback(KeyboardHook& hook, HookCallback callback) {
  return register_in(hook.impl_->cancel_callback_slot, std::move(callback),
                     "Cancel callback registry is poisoned");
}

util::Status register_user_input_callback(KeyboardHook& hook, HookCallback callback) {
  return register_in(hook.impl_->user_input_callback_slot, std::move(callback),
                     "User-input callback registry is poisoned");
}

util::Status register_key_release_callback(KeyboardHook& hook, KeyReleaseCallback callback) {
  return register_in(hook.impl_->key_release_callback_slot, std::move(callback),
                     "Key-release callback registry is poisoned");
}

util::Status start_keyboard_hook(KeyboardHook& hook, HotkeyCallback callback) {
  const std::shared_ptr<KeyboardHook::Impl> impl = hook.impl_;
  // Done before the check for a running hook, so a second start replaces the callback and succeeds
  // without a new thread.
  if (util::Status stored = register_in(impl->hotkey_callback_slot, std::move(callback),
                                        "Hook callback registry is poisoned");
      !stored) {
    return stored;
  }
  // Held through the wait for the report: a second caller blocks here and then finds the hook
  // started, or tries again itself after a failure.
  std::lock_guard lock(impl->thread_mutex);
  if (impl->started) return {};

  // Room for one status is enough, and the hook thread can leave it without waiting for the
  // reader.
  auto [report, reply] = util::make_bounded_channel<util::Status>(1);
  // The captured pointer keeps the state alive even for a thread that is detached below.
  auto thread = util::spawn_named_thread(
      "kelo-keyboard-hook", [impl, report = std::move(report)](std::stop_token stop) mutable {
        impl->run_thread(std::move(report), stop);
      });
  if (!thread) return util::fail("Failed to spawn keyboard hook thread: " + thread.error());

  auto received = reply.recv_for(impl->options.start_timeout);
  if (!received.ok()) {
    // Given up on: asked to stop should it ever get going, and never waited for.
    thread->request_stop();
    thread->detach();
    const std::string reason = received.status == util::RecvStatus::TimedOut
                                   ? "no report from the hook thread within " +
                                         std::to_string(impl->options.start_timeout.count()) + " ms"
                                   : "the hook thread ended without reporting";
    return util::fail("Keyboard hook initialization timed out: " + reason);
  }
  if (!received.value->ok()) {
    (void)thread->join();  // it ends right after reporting a failure
    return *received.value;
  }
  impl->thread = std::move(thread.value());
  // Set only after a good report, so after a failure or timeout a later call starts a fresh
  // thread.
  impl->started = true;
  return {};
}

void set_escape_cancel_armed(KeyboardHook& hook, bool armed) {
  // Stored before the refresh, since key_grabs reads this flag to decide whether Escape is listed.
  hook.impl_->state.escape_cancel_armed.store(armed);
  hook.impl_->backend->refresh_grabs();
}

// From here on every registration fails, starting the hook included, and an event that would call
// one of these callbacks logs its failure message instead.
void mark_callback_registries_poisoned(KeyboardHook& hook) {
  hook.impl_->hotkey_callback_slot.mark_poisoned();
  hook.impl_->cancel_callback_slot.mark_poisoned();
  hook.impl_->user_input_callback_slot.mark_poisoned();
  hook.impl_->key_release_callback_slot.mark_poisoned();
}

// May be called from any thread, as it reads only the engine's atomic key state. For generic Ctrl,
// Alt or Shift either side counts.
bool physically_held(const KeyboardHook& hook, platform::VirtualKey key) {
  return hook.impl_->engine.keys().is_down(key);
}

bool catch_up_with_server(KeyboardHook& hook) {
  {
    // Held only for the check, so a long catch-up does not block starting or destroying the hook.
    // Without a started hook the answer is false.
    std::lock_guard lock(hook.impl_->thread_mutex);
    if (!hook.impl_->started) return false;
  }
  return hook.impl_->backend->catch_up(hook.impl_->options.catch_up_limit);
}

// Raises the session's flag at the first physical key during live typing. Without a session or
// outside live typing it does nothing.
void on_physical_user_input(const core::AppHandle& app) {
  const auto session = app.try_state<SessionState>();
  if (!session) return;
  if (!session->live_typing_active.load()) return;
  // The exchange lets one caller through until the flag is reset, so a burst of keys logs one
  // warning.
  if (session->physical_input_detected.exchange(true)) return;
  diagnostics::log_event(
      "WARN", "Typing", "#session-" + std::to_string(session->session_generation.load()),
      "Physical user input detected; stopping live text reconciliation to protect the target "
      "document");
}

}  // namespace kelo::dictation
