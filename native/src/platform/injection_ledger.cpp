/*
 * Keeps timestamped notes in a deque under one mutex: record appends, consume erases one match,
 * and both first drop expired notes from the front.
 */
#include "platform/injection_ledger.h"

#include <algorithm>

namespace kelo::platform {

InjectionLedger::InjectionLedger(InjectionLedgerOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point InjectionLedger::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// A note exactly `max_age` old (2000 ms by default) still stays.
void InjectionLedger::drop_expired(std::chrono::steady_clock::time_point now) {
  while (!notes_.empty() && now - notes_.front().at > options_.max_age) notes_.pop_front();
}

void InjectionLedger::record(std::uint32_t key_code, bool down) {
  const auto at = now();
  std::lock_guard lock(mutex_);
  drop_expired(at);
  // Zero capacity must return here, or pop_front below would run on an empty deque.
  if (options_.capacity == 0) return;
  if (notes_.size() >= options_.capacity) notes_.pop_front();
  notes_.push_back(Note{key_code, down, at});
}

bool InjectionLedger::consume(std::uint32_t key_code, bool down) {
  const auto at = now();
  std::lock_guard lock(mutex_);
  drop_expired(at);
  const auto it = std::find_if(notes_.begin(), notes_.end(), [&](const Note& note) {
    return note.key_code == key_code && note.down == down;
  });
  if (it == notes_.end()) return false;
  // Erases a single note, so two recorded presses match two events.
  notes_.erase(it);
  return true;
}

// Expired notes still count here until record or consume drops them.
std::size_t InjectionLedger::pending() const {
  std::lock_guard lock(mutex_);
  return notes_.size();
}

}  // namespace kelo::platform
