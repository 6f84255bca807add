/*
 * Runs a hook loop on the thread that calls run() and passes it events from other threads.
 * deliver() queues a pointer to a Pending on its own stack; the loop takes it, asks the client for
 * a verdict with the mutex released, writes the result back and wakes the caller. One mutex and
 * one condition variable serve both directions, so each wait checks its own predicate.
 */
#include "platform/fake/fake_keyboard_hook.h"

namespace kelo::platform {

FakeKeyboardHook::FakeKeyboardHook(FakeKeyboardHookBehaviour behaviour)
    : behaviour_(std::move(behaviour)) {}

util::Status FakeKeyboardHook::run(KeyboardHookClient& client,
                                   const std::function<bool(const util::Status&)>& installed,
                                   std::stop_token stop) {
  // A plain condition variable does not notice a stop token, so this wakes the waits below; taking
  // the mutex keeps the wake-up from falling between a predicate check and the sleep. It is
  // declared before the locks so that they are released first: its destructor waits for a callback
  // running on another thread, which needs the mutex.
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  if (behaviour_.never_report) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop.stop_requested(); });
    return {};
  }
  if (behaviour_.install_error) {
    util::Status failure = util::fail(*behaviour_.install_error);
    (void)installed(failure);
    return failure;
  }
  {
    auto grabs = client.key_grabs();
    std::lock_guard lock(mutex_);
    grabs_ = std::move(grabs);
    running_ = true;  // before the report: the starter may deliver at once
  }
  // A false answer ends the run as a success before any event is taken.
  if (!installed(util::Status{})) {
    std::lock_guard lock(mutex_);
    running_ = false;
    return {};
  }
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] {
      return stop.stop_requested() || loop_error_ || refresh_requested_ || !queue_.empty();
    });
    // Stop and loop errors are looked at only between full drains of the queue.
    if (stop.stop_requested() || loop_error_) break;
    refresh_requested_ = false;
    while (!queue_.empty()) {
      Pending* pending = queue_.front();
      // Leaving the queue marks the event as taken: deliver() can no longer withdraw it and waits,
      // which keeps the pointer valid while the client runs.
      queue_.pop_front();
      lock.unlock();
      const KeyVerdict verdict = client.on_key_event(pending->event);
      auto grabs = client.key_grabs();
      lock.lock();
      // Stored under the same lock as done, so a test returning from deliver() sees the grabs the
      // client asked for after this event.
      grabs_ = std::move(grabs);
      pending->verdict = verdict;
      pending->done = true;
      changed_.notify_all();
    }
    auto grabs = client.key_grabs();
    grabs_ = std::move(grabs);
  }
  running_ = false;
  // Callers still blocked return at once with no verdict instead of sitting out their limit.
  for (Pending* pending : queue_) pending->done = true;
  queue_.clear();
  changed_.notify_all();
  if (loop_error_) return util::fail(*loop_error_);
  return {};
}

void FakeKeyboardHook::refresh_grabs() {
  std::lock_guard lock(mutex_);
  refresh_requested_ = true;
  ++refreshes_;
  changed_.notify_all();
}

void FakeKeyboardHook::send_keys(std::span<const SyntheticKey> keys) {
  std::lock_guard lock(mutex_);
  sent_.insert(sent_.end(), keys.begin(), keys.end());
}

std::optional<KeyVerdict> FakeKeyboardHook::deliver(const KeyEvent& event,
                                                    std::chrono::milliseconds limit) {
  Pending pending{event, std::nullopt, false};
  std::unique_lock lock(mutex_);
  // Checked under the lock that also covers the queueing, so nothing can enter the queue after
  // run() has emptied it.
  if (!running_) return std::nullopt;
  queue_.push_back(&pending);
  changed_.notify_all();
  if (!changed_.wait_for(lock, limit, [&] { return pending.done; })) {
    // Not taken up in time: withdraw it. One the hook thread already holds must be waited for,
    // since the thread writes its verdict into it.
    if (std::erase(queue_, &pending) > 0) return std::nullopt;
    changed_.wait(lock, [&] { return pending.done; });
  }
  return pending.verdict;
}

void FakeKeyboardHook::fail_loop(const std::string& error) {
  std::lock_guard lock(mutex_);
  loop_error_ = error;
  changed_.notify_all();
}

bool FakeKeyboardHook::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<SyntheticKey> FakeKeyboardHook::take_sent_keys() {
  std::lock_guard lock(mutex_);
  return std::exchange(sent_, {});
}

std::vector<KeyGrab> FakeKeyboardHook::grabs() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

int FakeKeyboardHook::grab_refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

}  // namespace kelo::platform
