/*
 * Runs jobs on two growing and shrinking thread pools and starts delayed functions from one timer
 * thread. post() queues a job under the pool's mutex and adds a detached worker when the idle ones
 * cannot cover the queue. The timer thread sleeps until the earliest entry is due, then posts its
 * function to the task pool instead of running it itself. Both paths register names in ActiveJobs,
 * which shut_down waits on. Timers stop before the pools go, because the timer thread holds a
 * plain pointer to the task pool.
 */
#include "util/runtime.h"

#include <deque>
#include <queue>
#include <thread>
#include <vector>

#include "util/named_thread.h"

namespace kelo::util {

struct ElasticPool::Core : std::enable_shared_from_this<ElasticPool::Core> {
  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable work;
  std::condition_variable all_gone;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  void worker_loop() {
    set_current_thread_name(options.name);
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        // Looked at only when the queue is empty, so jobs accepted before the stop still run.
        if (stopping) break;
        ++idle;
        bool woke = work.wait_for(lock, options.idle_timeout,
                                  [&] { return !queue.empty() || stopping; });
        --idle;
        // A false woke means the queue is still empty with the lock held, so leaving here strands
        // no job.
        if (!woke && threads > options.min_threads) break;
        continue;
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();  // jobs wrap their own exceptions
      // Destroys the captures while unlocked, since their destructors may call back into the pool.
      job = nullptr;
      lock.lock();
    }
    --threads;
    if (threads == 0) all_gone.notify_all();
  }
};

ElasticPool::ElasticPool(PoolOptions options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
}

// Must not run on one of this pool's own workers, which would wait for itself to end.
ElasticPool::~ElasticPool() {
  std::unique_lock lock(core_->mutex);
  core_->stopping = true;
  core_->work.notify_all();
  core_->all_gone.wait(lock, [&] { return core_->threads == 0; });
}

void ElasticPool::close() {
  std::lock_guard lock(core_->mutex);
  core_->stopping = true;
  core_->work.notify_all();
}

bool ElasticPool::post(std::function<void()> job) {
  std::unique_lock lock(core_->mutex);
  if (core_->stopping) return false;
  core_->queue.push_back(std::move(job));
  // The queue already includes the new job: with one idle worker and one job still waiting, the
  // size is 2, so another worker starts. At max_threads the job waits its turn.
  if (core_->idle >= core_->queue.size() || core_->threads >= core_->options.max_threads) {
    lock.unlock();
    core_->work.notify_one();
    return true;
  }
  ++core_->threads;
  try {
    std::thread([core = core_] { core->worker_loop(); }).detach();
  } catch (...) {
    // If other workers exist, the job stays queued for them and counts as accepted. With none it
    // is withdrawn; the lock was held since the push, so the last element is this job.
    --core_->threads;
    if (core_->threads == 0) {
      core_->queue.pop_back();
      return false;
    }
  }
  return true;
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->threads;
}

namespace detail {

void ActiveJobs::add(const std::string& name) {
  std::lock_guard lock(mutex);
  names.insert(name);
}

void ActiveJobs::remove(const std::string& name) {
  std::lock_guard lock(mutex);
  // Erases one entry through the iterator; erasing by name would also drop other running jobs of
  // the same name.
  if (auto it = names.find(name); it != names.end()) names.erase(it);
  if (names.empty()) idle.notify_all();
}

}  // namespace detail

namespace {
constexpr char kTimerJobName[] = "timer";
}  // namespace

struct Runtime::TimerCore {
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
    std::shared_ptr<std::mutex> mutex;
    bool operator>(const Entry& other) const { return due > other.due; }
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries;
  bool stopping = false;
  NamedThread thread;
};

Runtime::Runtime(RuntimeOptions options)
    : tasks_(std::make_unique<ElasticPool>(
          PoolOptions{"kelo-task", options.task_threads, 0, options.idle_timeout})),
      blocking_(std::make_unique<ElasticPool>(
          PoolOptions{"kelo-blocking", options.blocking_threads, 0, options.idle_timeout})),
      timers_(std::make_shared<TimerCore>()),
      after_result_(std::move(options.after_result)) {
  auto spawned = spawn_named_thread(
      "kelo-timers", [core = timers_, tasks = tasks_.get(), active = active_](std::stop_token) {
        std::unique_lock lock(core->mutex);
        while (!core->stopping) {
          if (core->entries.empty()) {
            core->changed.wait(lock);
            continue;
          }
          // Copied because the wait releases the lock, and a push may then move the entries about.
          auto due = core->entries.top().due;
          if (std::chrono::steady_clock::now() < due) {
            core->changed.wait_until(lock, due);
            continue;
          }
          auto entry = core->entries.top();
          core->entries.pop();
          lock.unlock();
          bool cancelled;
          {
            // The last look at the flag: a cancel() after this no longer stops the function, even
            // if it has not begun.
            std::lock_guard cancel_lock(*entry.mutex);
            cancelled = *entry.cancelled;
          }
          if (!cancelled) {
            // Counted like a job, so the exit waits for (or abandons) a timer that is running.
            active->add(kTimerJobName);
            auto run = [fn = std::move(entry.fn), active]() mutable {
              fn();
              fn = nullptr;
              active->remove(kTimerJobName);
            };
            if (!tasks->post(std::move(run))) active->remove(kTimerJobName);
          }
          lock.lock();
        }
      });
  if (!spawned) throw std::runtime_error("Failed to start timer thread: " + spawned.error());
  timers_->thread = std::move(spawned.value());
}

Runtime::~Runtime() {
  stop_timers();
  blocking_.reset();
  tasks_.reset();
}

void Runtime::stop_timers() {
  {
    std::lock_guard lock(timers_->mutex);
    timers_->stopping = true;
    timers_->entries = {};
  }
  timers_->changed.notify_all();
  // The destructor may come here again after shut_down; the thread is then no longer joinable and
  // the join is skipped.
  if (timers_->thread.joinable()) (void)timers_->thread.join();
}

std::vector<std::string> Runtime::shut_down(std::chrono::milliseconds grace) {
  stop_timers();
  tasks_->close();
  blocking_->close();
  std::unique_lock lock(active_->mutex);
  active_->idle.wait_for(lock, grace, [&] { return active_->names.empty(); });
  // A name appears once for each job still running under it.
  return {active_->names.begin(), active_->names.end()};
}

TimerHandle Runtime::schedule_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto cancelled = std::make_shared<bool>(false);
  auto mutex = std::make_shared<std::mutex>();
  {
    std::lock_guard lock(timers_->mutex);
    timers_->entries.push(
        {std::chrono::steady_clock::now() + delay, std::move(fn), cancelled, mutex});
  }
  // Wakes the timer thread to look at the top entry again: if it sleeps towards a timer 10 s away
  // and this one is due in 1 s, it must shorten its wait.
  timers_->changed.notify_all();
  return TimerHandle(cancelled, mutex);
}

}  // namespace kelo::util
