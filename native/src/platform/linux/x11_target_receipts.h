// Whether the window Kelo types into has taken in the keys sent to it so far. A program that
// answers the desktop's ping (_NET_WM_PING in its WM_PROTOCOLS) answers in the order of its
// events: its answer to a ping sent after some keys means it has read those keys, and read them
// with the keyboard map in force then. Programs that do not answer are told by time alone.
// Internal to the Linux backend; not thread-safe (its owner locks).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace kelo::platform::x11 {

using Clock = std::chrono::steady_clock;

class TargetReceipts {
 public:
  // `limit`: how long a ping may go unanswered before the target counts as not answering (a
  // program that hangs); it answers again when a later ping is answered.
  TargetReceipts(Display* display, Clock::duration limit);

  // The window the keys go to from now on (0: not known). Looks up the program's top-level window
  // and whether it answers pings, once per window.
  void set_target(unsigned long window);
  // The target answers pings, and none of them is overdue.
  bool confirming(Clock::time_point now) const;
  // When the current target became the target: what was sent before went to another window.
  Clock::time_point target_since() const { return target_since_; }

  // `keys` more keys were handed to the server (after a flush).
  void note_sent(std::size_t keys) { sent_ += keys; }
  // Asks the target to confirm everything sent so far, unless a ping asked since the last send
  // is still on its way. Queues the request (the caller flushes).
  void ask(Clock::time_point now);
  // An event read on the connection; true when it was an answer to one of Kelo's pings.
  bool take(const XEvent& event);

  // Every key sent before this moment has been read by the target (only keys sent since
  // `target_since`, and only while `confirming`).
  std::optional<Clock::time_point> confirmed_through() const { return confirmed_at_; }
  // Keys sent to the target that it has not confirmed yet.
  std::size_t unconfirmed_keys() const { return sent_ - confirmed_keys_; }
  // Whether a ping was asked at or after `moment`, and is still unanswered.
  bool asked_since(Clock::time_point moment) const;
  // When the oldest unanswered ping becomes overdue, if one is out.
  std::optional<Clock::time_point> overdue_at() const;

 private:
  struct Ping {
    long id;
    Clock::time_point asked;
    std::size_t keys;  // keys sent up to the ping
  };

  Display* display_;
  Clock::duration limit_;
  Atom wm_protocols_ = None;
  Atom net_wm_ping_ = None;
  unsigned long target_ = 0;
  Window client_ = 0;  // the target's top-level window that answers pings, or 0
  Clock::time_point target_since_{};
  std::size_t sent_ = 0;
  std::size_t confirmed_keys_ = 0;
  std::optional<Clock::time_point> confirmed_at_;
  std::deque<Ping> pings_;
  long next_id_;
};

}  // namespace kelo::platform::x11
