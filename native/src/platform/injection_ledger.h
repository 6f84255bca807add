// The keys Kelo itself sends as synthetic input, so the keyboard hook can tell them from the
// user's. On X11 a synthetic key arrives from the server's XTEST device like any other program's
// synthetic input (a remote-desktop server, xdotool), so the device alone cannot say whose it is:
// every sender inside Kelo notes each key event here just before it sends it, and the hook consumes
// the note when the event comes back. An event from the XTEST device without a note counts as
// physical input.
//
// Thread-safe. Notes are matched oldest first per key and direction, so senders on different
// connections may interleave; a note that never comes back expires after `max_age`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kelo::platform {

struct InjectionLedgerOptions {
  // Long enough for a loaded X server to deliver the event, short enough that a stray note cannot
  // swallow a real key press much later.
  std::chrono::milliseconds max_age{2000};
  std::size_t capacity = 4096;  // the oldest note goes first when full
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock::now by default
};

class InjectionLedger {
 public:
  explicit InjectionLedger(InjectionLedgerOptions options = {});
  InjectionLedger(const InjectionLedger&) = delete;
  InjectionLedger& operator=(const InjectionLedger&) = delete;

  // Called by a sender right before it sends the event. `key_code` is the backend's own code of
  // the key (an X keycode).
  void record(std::uint32_t key_code, bool down);
  // Called by the hook for an event from the synthetic-input device: true (and the note is gone)
  // when Kelo sent it.
  bool consume(std::uint32_t key_code, bool down);
  std::size_t pending() const;

 private:
  struct Note {
    std::uint32_t key_code;
    bool down;
    std::chrono::steady_clock::time_point at;
  };
  std::chrono::steady_clock::time_point now() const;
  void drop_expired(std::chrono::steady_clock::time_point now);

  InjectionLedgerOptions options_;
  mutable std::mutex mutex_;
  std::deque<Note> notes_;
};

}  // namespace kelo::platform
