/*
 * Plays the receiving end of typed input: each batch is recorded whole, then its accepted front
 * part is applied to the set of held keys and a UTF-16 text buffer. Tests script partial
 * acceptance through queues of limits and retry delays, which send_input() uses up and retry_at()
 * reports on. The callbacks before_send and during_wait run with the mutex released, so they can
 * call the other methods.
 */
#include "platform/fake/fake_keyboard_output.h"

#include <algorithm>

#include "util/utf8.h"

namespace kelo::platform {

std::size_t FakeKeyboardOutput::send_input(std::span<const KeyInput> events) {
  std::size_t call = 0;
  {
    std::lock_guard lock(mutex_);
    // The batch is recorded only after the callback, so before_send(0) still sees no calls.
    call = calls_.size();
  }
  if (before_send) before_send(call);
  std::lock_guard lock(mutex_);
  calls_.emplace_back(events.begin(), events.end());
  std::size_t accepted = events.size();
  // A retry time belongs to one call: full acceptance, or a cut with no delay queued, leaves it
  // empty.
  retry_at_.reset();
  if (!accept_limits_.empty()) {
    accepted = std::min(accepted, accept_limits_.front());
    accept_limits_.pop_front();
    // Only a call that is really cut short uses up a delay. With a limit of 2 and a delay of 50 ms
    // queued, a batch of 5 accepts 2 and sets the retry time; a batch of 2 is accepted whole and
    // leaves the delay for a later call.
    if (accepted < events.size() && !wait_delays_.empty()) {
      retry_at_ = std::chrono::steady_clock::now() + wait_delays_.front();
      wait_delays_.pop_front();
    }
  }
  for (std::size_t i = 0; i < accepted; ++i) {
    const KeyInput& e = events[i];
    if (e.kind == KeyInput::Kind::kKey) {
      if (e.down) {
        down_.insert(e.key);
      } else {
        down_.erase(e.key);
      }
    } else if (e.down) {
      // Only the down event adds the unit, so a down and up pair types it once.
      typed_ += e.unit;
    }
    // Backspace takes the last character back (a surrogate pair as one).
    if (e.kind == KeyInput::Kind::kKey && e.key == kVkBack && e.down && !typed_.empty()) {
      // For D83D DE00 the last unit is a low surrogate with a high one before it, so both go; for
      // a plain letter one unit goes.
      const char16_t last = typed_.back();
      typed_.pop_back();
      if (last >= 0xDC00 && last <= 0xDFFF && !typed_.empty() && typed_.back() >= 0xD800 &&
          typed_.back() <= 0xDBFF) {
        typed_.pop_back();
      }
    }
  }
  return accepted;
}

bool FakeKeyboardOutput::is_key_down(VirtualKey key) {
  std::lock_guard lock(mutex_);
  if (down_.count(key) > 0) return true;
  // The generic Ctrl, Alt and Shift codes also count as down when a held key shares their modifier
  // class; other codes must be held themselves.
  for (const VirtualKey held : down_) {
    if (modifier_class(key) != 0 && (key == kVkControl || key == kVkMenu || key == kVkShift) &&
        modifier_class(held) == modifier_class(key)) {
      return true;
    }
  }
  return false;
}

void FakeKeyboardOutput::begin_typing(std::u16string_view text, WindowId) {
  std::lock_guard lock(mutex_);
  begun_.emplace_back(text);
}

std::vector<std::u16string> FakeKeyboardOutput::begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

void FakeKeyboardOutput::end_typing() {
  std::lock_guard lock(mutex_);
  ++end_typing_count_;
}

void FakeKeyboardOutput::accept_next(std::size_t count) {
  std::lock_guard lock(mutex_);
  accept_limits_.push_back(count);
}

void FakeKeyboardOutput::wait_after_next(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  wait_delays_.push_back(delay);
}

std::optional<std::chrono::steady_clock::time_point> FakeKeyboardOutput::retry_at() {
  std::lock_guard lock(mutex_);
  return retry_at_;
}

void FakeKeyboardOutput::wait(std::chrono::steady_clock::time_point until) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = waits_.size();
    // Rounded up, so 1.2 ms is recorded as 2; a time already past gives zero or a negative value.
    // The entry is added before during_wait runs, so waits() includes it there.
    waits_.push_back(
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  }
  if (during_wait) during_wait(n);
}

std::vector<std::chrono::milliseconds> FakeKeyboardOutput::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

void FakeKeyboardOutput::hold(VirtualKey key) {
  std::lock_guard lock(mutex_);
  down_.insert(key);
}

void FakeKeyboardOutput::release(VirtualKey key) {
  std::lock_guard lock(mutex_);
  down_.erase(key);
}

std::vector<std::vector<KeyInput>> FakeKeyboardOutput::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string FakeKeyboardOutput::typed_text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (std::size_t i = 0; i < typed_.size(); ++i) {
    char32_t c = typed_[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < typed_.size()) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high unit at the very end has
      // no partner and is passed on as it is.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(typed_[++i]) - 0xDC00);
    }
    util::append_utf8(out, c);
  }
  return out;
}

std::size_t FakeKeyboardOutput::end_typing_count() const {
  std::lock_guard lock(mutex_);
  return end_typing_count_;
}

std::set<VirtualKey> FakeKeyboardOutput::keys_down() const {
  std::lock_guard lock(mutex_);
  return down_;
}

}  // namespace kelo::platform
