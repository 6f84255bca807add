// BoundedChannel<T>: a multi-producer, single-consumer queue of fixed capacity. The sending side is
// copyable (each copy counts as a sender); the channel reads as closed once every sender is gone or
// close() was called and nothing is left. Senders learn when the receiver has gone away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelo::util {

// Full comes only from try_send, since send waits for room instead. Disconnected covers a closed
// channel, a receiver that is gone and a Sender that holds no core.
enum class SendStatus { Sent, Full, Disconnected };
// Empty comes only from try_recv and TimedOut only from recv_for. Closed means the queue is
// drained and nothing more can arrive.
enum class RecvStatus { Received, Empty, TimedOut, Closed };

// The value is set only when status is Received, so test ok() before reading it.
template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Received; }
};

namespace detail {
// State shared by both ends through a shared_ptr, so it lives until the last end lets go. The
// mutex guards every field except capacity, which is read without the lock and must not change
// after construction.
template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  std::size_t capacity;
  // Zero senders reads as closed, so a Sender has to be attached before the first receive.
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  // Takes over the other sender's place in the count, so there is no attach() here, and the
  // emptied source's reset() does nothing.
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  // The by-value parameter ends up with the old core, and its destructor gives up that sender's
  // count.
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Offers without waiting.
  SendStatus try_send(T value) {
    if (!core_) return SendStatus::Disconnected;
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive || core_->closed) return SendStatus::Disconnected;
    if (core_->items.size() >= core_->capacity) return SendStatus::Full;
    core_->items.push_back(std::move(value));
    // Unlocking first lets the woken receiver take the mutex without waiting for this thread.
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  // Waits for room; fails only when the receiver is gone or the channel was closed.
  SendStatus send(T value) {
    if (!core_) return SendStatus::Disconnected;
    std::unique_lock lock(core_->mutex);
    core_->not_full.wait(lock, [&] {
      return !core_->receiver_alive || core_->closed || core_->items.size() < core_->capacity;
    });
    // The wait also ends on closing, and then the item is refused even if there is room.
    if (!core_->receiver_alive || core_->closed) return SendStatus::Disconnected;
    core_->items.push_back(std::move(value));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  // Closes the channel for every sender; the receiver still drains what is queued.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
    }
    core_->not_empty.notify_all();
    // Wakes senders blocked in send(), which then return Disconnected.
    core_->not_full.notify_all();
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    // A receiver may be waiting for the count to reach zero. Notify before releasing the core,
    // which owns the condition variable.
    core_->not_empty.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receive calls, size() and capacity() use core_ unchecked, so they must not be called on a
// default-constructed, moved-from or reset Receiver.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  Received<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return take(lock, RecvStatus::Empty);
  }

  template <typename Rep, typename Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(core_->mutex);
    core_->not_empty.wait_for(lock, timeout, [&] { return ready(); });
    return take(lock, RecvStatus::TimedOut);
  }

  // Waits until an item arrives or the channel is closed.
  Received<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->not_empty.wait(lock, [&] { return ready(); });
    // ready() guarantees an item or a closed channel here, so the status passed in is never the
    // deciding one.
    return take(lock, RecvStatus::Closed);
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }
  std::size_t capacity() const { return core_->capacity; }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      // Queued items are dropped now, because remaining senders can keep the core alive much
      // longer.
      core_->items.clear();
    }
    core_->not_full.notify_all();
    core_.reset();
  }

 private:
  bool ready() const { return !core_->items.empty() || core_->closed || core_->senders == 0; }

  // Must be entered with the lock held. Items are checked before the closed state, so two items
  // queued before close() give Received twice and then Closed.
  Received<T> take(std::unique_lock<std::mutex>& lock, RecvStatus when_empty) {
    if (!core_->items.empty()) {
      Received<T> out{RecvStatus::Received, std::move(core_->items.front())};
      core_->items.pop_front();
      lock.unlock();
      core_->not_full.notify_one();
      return out;
    }
    if (core_->closed || core_->senders == 0) return {RecvStatus::Closed, std::nullopt};
    return {when_empty, std::nullopt};
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kelo::util
