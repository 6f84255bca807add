// The shared runtime: a task pool for sessions, previews, cloud calls and downloads; a blocking
// pool for file, clipboard, recorder and child-process work; and timers. Both pools grow on demand
// (a job may wait on another job) and shrink when idle. A job that throws is reported to whoever
// waits for it as "<name> worker failed: <reason>". At exit, `shut_down` refuses new work and lets
// the running jobs finish within a grace period; the ones still running then are abandoned to the
// process's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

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
  // Refuses every later job; the workers finish what is queued and end. Does not wait.
  void close();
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

namespace detail {
// The names of the jobs that were accepted and have not finished yet.
struct ActiveJobs {
  std::mutex mutex;
  std::condition_variable idle;
  std::multiset<std::string> names;

  void add(const std::string& name);
  void remove(const std::string& name);
};
}  // namespace detail

struct RuntimeOptions {
  std::size_t task_threads = 64;
  std::size_t blocking_threads = 512;
  std::chrono::milliseconds idle_timeout{10000};
  // For tests: runs on the worker once a job's result is handed over, before what the job captured
  // is released, so a test can hold that window open. Empty in the product.
  std::function<void(const std::string& job_name)> after_result;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Waits for every job, unless shut_down abandoned some: then it must never run (end the process).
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

  // For the exit: from now on every spawn fails with "runtime is shutting down" and no timer fires;
  // the jobs already accepted get up to `grace` to finish. Returns the names of those still running
  // then (empty when all finished). Abandoned jobs may still use whatever they captured, so a
  // caller that gets names back ends the process without destroying that, nor the runtime.
  std::vector<std::string> shut_down(std::chrono::milliseconds grace);

 private:
  template <typename F>
  auto submit(ElasticPool& pool, std::string name, F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<detail::JobState<R>>();
    auto job = [state, name, fn = std::forward<F>(fn)]() mutable {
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
    // std::function needs a copyable target; the job may own move-only things. A job counts as
    // active from its acceptance until what it captured is gone.
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    active_->add(name);
    auto run = [shared = std::move(shared), active = active_, name,
                after = after_result_]() mutable {
      (*shared)();
      if (after) after(name);
      shared.reset();
      active->remove(name);
    };
    if (!pool.post(std::move(run))) {
      active_->remove(name);
      state->set(fail("runtime is shutting down"));
    }
    return JobHandle<R>(std::move(state));
  }

  void stop_timers();

  struct TimerCore;
  std::unique_ptr<ElasticPool> tasks_;
  std::unique_ptr<ElasticPool> blocking_;
  std::shared_ptr<TimerCore> timers_;
  std::function<void(const std::string&)> after_result_;
  std::shared_ptr<detail::ActiveJobs> active_ = std::make_shared<detail::ActiveJobs>();
};

}  // namespace kelo::util
