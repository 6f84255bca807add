/*
 * Starts pthreads that carry a name, a stop source and a handler for whatever their body throws.
 * spawn_named_thread fills a shared State and hands thread_main its own reference through a small
 * heap holder. thread_main runs the body and stores an exception's text in the State, and join()
 * turns that text into an error. Handle and thread share the State, so it lives until the later of
 * the two lets go, even after detach().
 */
#include "util/named_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "util/os_error.h"

namespace kelo::util {
namespace {

// Atomic because a thread may fail while the reporter is being installed; null selects stderr.
std::atomic<ThreadFailureReporter> g_reporter{nullptr};

void report_failure(const std::string& name, const std::string& reason) {
  if (auto reporter = g_reporter.load()) {
    reporter(name, reason);
    return;
  }
  std::string line = "[THREAD ERROR] " + name + " failed: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

struct NamedThread::State {
  std::string name;
  std::function<void(std::stop_token)> body;
  std::stop_source stop;
  pthread_t handle{};
  std::mutex mutex;
  std::optional<std::string> failure;
};

void set_thread_failure_reporter(ThreadFailureReporter reporter) { g_reporter.store(reporter); }

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 15 characters and a terminator.
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

namespace {
void* thread_main(void* raw) {
  auto* holder = static_cast<std::shared_ptr<NamedThread::State>*>(raw);
  // Takes over the reference and frees the holder, so the State stays alive here even if the
  // handle is detached and destroyed at once.
  std::shared_ptr<NamedThread::State> state = std::move(*holder);
  delete holder;
  set_current_thread_name(state->name);
  std::optional<std::string> failure;
  try {
    state->body(state->stop.get_token());
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Releases what the body captured before join() can return; otherwise the captures would live as
  // long as the handle.
  state->body = nullptr;
  if (failure) {
    report_failure(state->name, *failure);
    std::lock_guard lock(state->mutex);
    state->failure = failure;
  }
  return nullptr;
}
}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept
    : state_(std::move(other.state_)), joinable_(std::exchange(other.joinable_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The old thread must end before its State is replaced, so this blocks until its body returns;
    // a body that ignores its stop token holds up the assignment.
    if (joinable_) {
      request_stop();
      (void)join();
    }
    state_ = std::move(other.state_);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable_) {
    request_stop();
    (void)join();
  }
}

const std::string& NamedThread::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

bool NamedThread::joinable() const { return joinable_; }

void NamedThread::request_stop() {
  if (state_) state_->stop.request_stop();
}

std::stop_token NamedThread::get_stop_token() const {
  return state_ ? state_->stop.get_token() : std::stop_token{};
}

Status NamedThread::join() {
  if (!joinable_) return fail("thread is not joinable");
  // Cleared before the wait, so a second join() gets the error above instead of joining the same
  // pthread twice, which is undefined.
  joinable_ = false;
  pthread_join(state_->handle, nullptr);
  std::lock_guard lock(state_->mutex);
  if (state_->failure) return fail(state_->name + " thread failed: " + *state_->failure);
  return {};
}

void NamedThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(state_->handle);
}

Result<NamedThread> spawn_named_thread(std::string name, std::function<void(std::stop_token)> body,
                                       ThreadOptions options) {
  auto state = std::make_shared<NamedThread::State>();
  state->name = std::move(name);
  state->body = std::move(body);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size) {
    int rc = pthread_attr_setstacksize(&attr, *options.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(os_error_text(rc));
    }
  }
  // On success thread_main owns and deletes the holder; if pthread_create fails, nobody else will,
  // so it is deleted below.
  auto* holder = new std::shared_ptr<NamedThread::State>(state);
  int rc = pthread_create(&state->handle, &attr, &thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    return fail(os_error_text(rc));
  }
  NamedThread thread;
  thread.state_ = std::move(state);
  thread.joinable_ = true;
  return thread;
}

}  // namespace kelo::util
