/*
 * Tracks how many sent keys the target window has read, by sending it _NET_WM_PING messages and
 * matching the answers. Each ping stores the running total of keys sent at that moment, so one
 * answer confirms everything up to it. The owner calls set_target first, then note_sent and ask as
 * keys go out, and passes incoming events to take. Without a window that answers pings, client_
 * stays 0 and ask does nothing.
 */
#include "platform/linux/x11_target_receipts.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace kelo::platform::x11 {
namespace {

constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxPingsOut = 64;
// Ping numbers of their own, far from the small counters window managers number theirs with.
constexpr long kFirstPingId = 0x4B000000;

}  // namespace

TargetReceipts::TargetReceipts(Display* display, Clock::duration limit)
    : display_(display), limit_(limit), next_id_(kFirstPingId) {
  wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  net_wm_ping_ = XInternAtom(display_, "_NET_WM_PING", False);
}

void TargetReceipts::set_target(unsigned long window) {
  // target_ starts as 0, so the second condition lets a first call with 0 through and gives
  // target_since_ a real time.
  if (window == target_ && (window != 0 || target_since_ != Clock::time_point{})) return;
  target_ = window;
  target_since_ = Clock::now();
  client_ = 0;
  pings_.clear();
  confirmed_at_.reset();
  // Keys sent to the former target are written off, so unconfirmed_keys() starts at 0 for the new
  // one.
  confirmed_keys_ = sent_;
  // The focus may be on a child of the program's window (a toolkit's focus proxy): the program's
  // own window is the nearest one with WM_PROTOCOLS.
  const Window root = DefaultRootWindow(display_);
  Window current = static_cast<Window>(window);
  for (int depth = 0; depth < kMaxDepth && current != 0 && current != root; ++depth) {
    Atom* protocols = nullptr;
    int count = 0;
    // The first window with WM_PROTOCOLS ends the climb even if it does not list the ping; client_
    // then stays 0.
    if (XGetWMProtocols(display_, current, &protocols, &count) != 0) {
      const bool pings = std::find(protocols, protocols + count, net_wm_ping_) != protocols + count;
      if (protocols != nullptr) XFree(protocols);
      if (pings) client_ = current;
      return;
    }
    Window tree_root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(display_, current, &tree_root, &parent, &children, &n) == 0) return;
    if (children != nullptr) XFree(children);
    current = parent;
  }
}

bool TargetReceipts::confirming(Clock::time_point now) const {
  if (client_ == 0) return false;
  // Pings are queued in the order they were asked, so the front one is the first to become
  // overdue.
  return pings_.empty() || now < pings_.front().asked + limit_;
}

void TargetReceipts::ask(Clock::time_point now) {
  if (client_ == 0) return;
  if (!pings_.empty() && pings_.back().keys == sent_) return;
  // A dropped ping's answer is no longer recognised, but the totals are cumulative, so an answer
  // to any later ping covers its keys.
  if (pings_.size() >= kMaxPingsOut) pings_.pop_front();
  const long id = next_id_++;
  // Ids run from 0x4B000000 to 0x4BFFFFFF and then start over. With at most 64 pings out, no two
  // of them share an id.
  if (next_id_ > kFirstPingId + 0xFFFFFF) next_id_ = kFirstPingId;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client_;
  event.xclient.message_type = wm_protocols_;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
  event.xclient.data.l[1] = id;
  event.xclient.data.l[2] = static_cast<long>(client_);
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display_, client_, False, NoEventMask, &event);
  pings_.push_back(Ping{id, now, sent_});
}

bool TargetReceipts::take(const XEvent& event) {
  if (event.type != ClientMessage || event.xclient.message_type != wm_protocols_ ||
      event.xclient.format != 32 || event.xclient.data.l[0] != static_cast<long>(net_wm_ping_) ||
      client_ == 0 || static_cast<Window>(event.xclient.data.l[2]) != client_) {
    return false;
  }
  const long id = event.xclient.data.l[1];
  const auto answered =
      std::find_if(pings_.begin(), pings_.end(), [id](const Ping& ping) { return ping.id == id; });
  if (answered == pings_.end()) return false;
  // Answers come in the order of the pings: the ones before it were read too.
  confirmed_keys_ = answered->keys;
  confirmed_at_ = answered->asked;
  // With pings at totals 5, 9 and 12, an answer to the second confirms 9 keys and removes the
  // first two; if 12 were sent, 3 stay unconfirmed.
  pings_.erase(pings_.begin(), answered + 1);
  return true;
}

bool TargetReceipts::asked_since(Clock::time_point moment) const {
  return std::any_of(pings_.begin(), pings_.end(),
                     [moment](const Ping& ping) { return ping.asked >= moment; });
}

std::optional<Clock::time_point> TargetReceipts::overdue_at() const {
  if (pings_.empty()) return std::nullopt;
  return pings_.front().asked + limit_;
}

}  // namespace kelo::platform::x11
