// The shared runtime: a task pool for sessions, previews, cloud calls and downloads; a blocking pool for
// file, clipboard, recorder and child-process work; and timers. Both pools grow on demand (a job may
// wait on another job) and shrink when idle. A job that throws is reported to whoever waits for it as
// "<name> worker failed: <reason>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "util/result.h"

namespace kelo::util {

namespace detail {
template <typename T>
struct JobState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<T>> result;

  void set(Result<T> value) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(value));
    }
    done.notify_all();
  }
};
}  // namespace detail

// The waiting side of one job.
template <typename T>
class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return static_cast<bool>(state_); }
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }
  // Waits for the job; the result can be taken once.
  Result<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->result.has_value(); });
    return take(lock);
  }
  // Empty when the time ran out (the job goes on; its result is dropped if nobody waits again).
  template <typename Rep, typename Period>
  std::optional<Result<T>> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_for(lock, timeout, [&] { return state_->result.has_value(); })) {
      return std::nullopt;
    }
    return take(lock);
  }

 private:
  Result<T> take(std::unique_lock<std::mutex>&) {
    Result<T> out = std::move(*state_->result);
    state_->result.reset();
    state_->result.emplace(fail("job result already taken"));
    return out;
  }
  std::shared_ptr<detail::JobState<T>> state_;
};

struct PoolOptions {
  std::string name;                   // also the OS name of the workers
  std::size_t max_threads = 64;
  std::size_t min_threads = 0;        // kept alive while idle
  std::chrono::milliseconds idle_timeout{10000};
};

// A thread pool that starts a worker whenever a job finds none idle, up to max_threads.
class ElasticPool {
 public:
  explicit ElasticPool(PoolOptions options);
  ~ElasticPool();  // finishes queued jobs, then waits for the workers
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // False once the pool is shutting down.
  bool post(std::function<void()> job);
  std::size_t thread_count() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<bool> cancelled, std::shared_ptr<std::mutex> mutex)
      : cancelled_(std::move(cancelled)), mutex_(std::move(mutex)) {}
  void cancel() {
    if (!cancelled_) return;
    std::lock_guard lock(*mutex_);
    *cancelled_ = true;
  }

 private:
  std::shared_ptr<bool> cancelled_;
  std::shared_ptr<std::mutex> mutex_;
};

struct RuntimeOptions {
  std::size_t task_threads = 64;
  std::size_t blocking_threads = 512;
  std::chrono::milliseconds idle_timeout{10000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <typename F>
  auto spawn(std::string name, F&& fn) {
    return submit(*tasks_, std::move(name), std::forward<F>(fn));
  }
  template <typename F>
  auto spawn_blocking(std::string name, F&& fn) {
    return submit(*blocking_, std::move(name), std::forward<F>(fn));
  }

  // Runs fn on the task pool after the delay unless cancelled first.
  TimerHandle schedule_after(std::chrono::milliseconds delay, std::function<void()> fn);

  std::size_t blocking_thread_count() const { return blocking_->thread_count(); }

 private:
  template <typename F>
  auto submit(ElasticPool& pool, std::string name, F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<detail::JobState<R>>();
    auto job = [state, name = std::move(name), fn = std::forward<F>(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          state->set(Result<void>{});
        } else {
          state->set(Result<R>(fn()));
        }
      } catch (const std::exception& e) {
        state->set(fail(name + " worker failed: " + e.what()));
      } catch (...) {
        state->set(fail(name + " worker failed: unknown exception"));
      }
    };
    // std::function needs a copyable target; the job may own move-only things.
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    if (!pool.post([shared] { (*shared)(); })) state->set(fail("runtime is shutting down"));
    return JobHandle<R>(std::move(state));
  }

  struct TimerCore;
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> blocking_;
  std::shared_ptr<TimerCore> timers_;
};

}  // namespace kelo::util
