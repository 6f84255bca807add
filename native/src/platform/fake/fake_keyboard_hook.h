// A keyboard hook driven by tests: key events are handed to its hook thread one at a time and the
// verdict comes back; installation can fail or never report; the grabs the client asks for and the
// synthetic keys it sends are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard_hook.h"

namespace kelo::platform {

struct FakeKeyboardHookBehaviour {
  std::optional<std::string> install_error;  // reported instead of success
  bool never_report = false;                 // the hook thread hangs before reporting
  bool can_swallow_key_ups = true;           // true: the hook of the Windows kind
};

class FakeKeyboardHook final : public KeyboardHookBackend {
 public:
  explicit FakeKeyboardHook(FakeKeyboardHookBehaviour behaviour = {});

  util::Status run(KeyboardHookClient& client,
                   const std::function<bool(const util::Status&)>& installed,
                   std::stop_token stop) override;
  void refresh_grabs() override;
  void send_keys(std::span<const SyntheticKey> keys) override;
  bool can_swallow_key_ups() const override { return behaviour_.can_swallow_key_ups; }

  // Test side. Hands the event to the hook thread and waits for its verdict (nothing when the
  // hook is not running or the time ran out).
  std::optional<KeyVerdict> deliver(const KeyEvent& event,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Makes the running loop end with this error.
  void fail_loop(const std::string& error);
  bool running() const;
  std::vector<SyntheticKey> take_sent_keys();
  std::vector<KeyGrab> grabs() const;
  int grab_refreshes() const;  // calls of refresh_grabs

 private:
  struct Pending {
    KeyEvent event;
    std::optional<KeyVerdict> verdict;
    bool done = false;
  };

  FakeKeyboardHookBehaviour behaviour_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending*> queue_;
  std::optional<std::string> loop_error_;
  bool running_ = false;
  bool refresh_requested_ = false;
  int refreshes_ = 0;
  std::vector<SyntheticKey> sent_;
  std::vector<KeyGrab> grabs_;
};

}  // namespace kelo::platform
