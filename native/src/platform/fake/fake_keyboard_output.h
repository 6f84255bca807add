// Keyboard output for tests: records every send_input call, keeps the key state that the events
// imply (plus keys a test holds down), and accepts fewer events when told to. A test can act
// before each call (the user clicking elsewhere, a newer session) through `before_send`.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keyboard_output.h"

namespace kelo::platform {

class FakeKeyboardOutput final : public KeyboardOutput {
 public:
  std::size_t send_input(std::span<const KeyInput> events) override;
  bool is_key_down(VirtualKey key) override;
  void begin_typing(std::u16string_view text, WindowId target) override;
  void end_typing() override;
  std::optional<std::chrono::steady_clock::time_point> retry_at() override;
  void wait(std::chrono::steady_clock::time_point until) override;

  // Test side.
  // The next calls accept only this many events each (one entry per call, oldest first).
  void accept_next(std::size_t count);
  // The next call cut short by accept_next stops to wait, not at a fault: it asks to be tried
  // again this much later.
  void wait_after_next(std::chrono::milliseconds delay);
  // How long each wait() was asked to last, in order (nothing sleeps).
  std::vector<std::chrono::milliseconds> waits() const;
  // Called with the number of the wait (0 first) during the wait.
  std::function<void(std::size_t wait)> during_wait;
  void hold(VirtualKey key);     // a key the user presses (the logical state)
  void release(VirtualKey key);  // and lets go
  std::vector<std::vector<KeyInput>> calls() const;
  // The text the accepted text events typed (UTF-8, high and low units joined).
  std::string typed_text() const;
  std::size_t end_typing_count() const;
  // The texts typing runs announced, in order.
  std::vector<std::u16string> begun() const;
  std::set<VirtualKey> keys_down() const;
  // Called with the number of the call (0 first) before the call is handled.
  std::function<void(std::size_t call)> before_send;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<KeyInput>> calls_;
  std::deque<std::size_t> accept_limits_;
  std::deque<std::chrono::milliseconds> wait_delays_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::vector<std::chrono::milliseconds> waits_;
  std::set<VirtualKey> down_;
  std::u16string typed_;
  std::size_t end_typing_count_ = 0;
  std::vector<std::u16string> begun_;
};

}  // namespace kelo::platform
