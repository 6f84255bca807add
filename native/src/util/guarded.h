// Guarded<T>: a named mutex around its data that becomes poisoned when an exception unwinds while
// it is held. The poisoned mark stays unless a taker that repaired the data clears it; every later
// taker still gets the data and a flag so it can log its own recovery line ("Recovering poisoned "
// + name + " mutex").
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace kelo::util {

template <typename T>
class Guarded;

template <typename T>
class GuardedLock {
 public:
  GuardedLock(GuardedLock&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        was_poisoned_(other.was_poisoned_),
        exceptions_at_entry_(other.exceptions_at_entry_) {}
  GuardedLock(const GuardedLock&) = delete;
  GuardedLock& operator=(const GuardedLock&) = delete;
  GuardedLock& operator=(GuardedLock&&) = delete;

  ~GuardedLock() {
    if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
      owner_->poisoned_.store(true, std::memory_order_release);
    }
  }

  // True when the lock carried the poisoned mark at the moment it was taken.
  bool was_poisoned() const noexcept { return was_poisoned_; }

  T& operator*() const noexcept { return owner_->data_; }
  T* operator->() const noexcept { return &owner_->data_; }
  T& get() const noexcept { return owner_->data_; }

 private:
  friend class Guarded<T>;
  explicit GuardedLock(Guarded<T>& owner)
      : owner_(&owner),
        lock_(owner.mutex_),
        was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)),
        exceptions_at_entry_(std::uncaught_exceptions()) {}

  Guarded<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  bool was_poisoned_;
  int exceptions_at_entry_;
};

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(std::string name, Args&&... args)
      : name_(std::move(name)), data_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  GuardedLock<T> lock() { return GuardedLock<T>(*this); }

  const std::string& name() const noexcept { return name_; }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // The standard text a taker logs when it proceeds with a poisoned lock.
  std::string recovery_message() const { return "Recovering poisoned " + name_ + " mutex"; }

  // For tests and for code that must mark a failure it caught itself.
  void mark_poisoned() noexcept { poisoned_.store(true, std::memory_order_release); }
  // For a taker that repaired the data and may declare the lock sound again.
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  friend class GuardedLock<T>;
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_;
};

// A lock without data.
using Lock = Guarded<std::monostate>;

}  // namespace kelo::util
