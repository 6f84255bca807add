/*
 * Opens a PulseAudio connection and turns libpulse's asynchronous replies into blocking calls with
 * a time limit. Each query starts an operation with a result struct on its own stack, sleeps in
 * wait_until, and is woken when a callback on the loop thread fills the struct and signals. The
 * loop lock guards these structs; waiting releases it so that the callbacks can run. An operation
 * that outlasts the limit is cancelled before its struct goes out of scope.
 */
#include "platform/linux/pulse_connection.h"

namespace kelo::platform::pulse {
namespace {

// Stores nothing: it wakes the waiter in connect(), which reads the context's state itself.
void signal_loop(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Lives on the stack of wait_until and is reached by the timer until that timer is freed.
struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  pa_threaded_mainloop_signal(deadline->loop, 0);
}

struct SourceListing {
  pa_threaded_mainloop* loop;
  std::vector<SourceInfo> sources;
  bool failed = false;
};

// Called once per source with eol 0, then once more with a positive eol at the end of the list or
// a negative one on failure. Only that last call signals, so the waiter is not woken for each
// entry.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* listing = static_cast<SourceListing*>(userdata);
  if (eol < 0) listing->failed = true;
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(listing->loop, 0);
    return;
  }
  SourceInfo source;
  // `info` and its strings belong to libpulse and last only for this call, so everything needed is
  // copied.
  source.name = info->name != nullptr ? info->name : "";
  if (info->description != nullptr) source.description = info->description;
  source.spec = info->sample_spec;
  source.channel_map = info->channel_map;
  source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  listing->sources.push_back(std::move(source));
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::optional<std::string> default_source;
  std::string identity;
  // Separates a real answer from a refused request, where the callback runs with a null info
  // although the operation still counts as done.
  bool answered = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  query->answered = info != nullptr;
  if (info != nullptr && info->default_source_name != nullptr) {
    query->default_source = info->default_source_name;
  }
  if (info != nullptr) {
    query->identity = std::string(info->server_name != nullptr ? info->server_name : "unnamed") +
                      " " + (info->server_version != nullptr ? info->server_version : "");
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

// The loop is created first, then the context on top of it, and the thread starts last. Until it
// runs, no callback can fire, so the setup needs no lock.
util::Result<std::shared_ptr<PulseConnection>> PulseConnection::connect(
    const std::string& client_name, std::chrono::milliseconds reply_limit) {
  // Owned from the start, so each early return runs the destructor, which frees whatever has been
  // created so far.
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  connection->reply_limit_ = reply_limit;
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return util::fail("Could not create the PulseAudio main loop");
  pa_threaded_mainloop_set_name(connection->loop_, "kelo-pulse");
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
  if (connection->context_ == nullptr) return util::fail("Could not create a PulseAudio context");
  pa_context_set_state_callback(connection->context_, &signal_loop, connection->loop_);
  // A sound server is started by the session (or socket activation), never by Kelo.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return util::fail("Could not connect to the sound server: " +
                      std::string(pa_strerror(pa_context_errno(connection->context_))));
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return util::fail("Could not start the PulseAudio main loop");
  }
  // From here on the destructor has to lock the loop and stop its thread. The flag is set before
  // the lock object exists, and that object, declared after `connection`, unlocks before a failed
  // connection is destroyed.
  connection->running_ = true;
  PulseLock lock(connection->loop_);
  pa_context* context = connection->context_;
  // A refused connection never becomes ready, so any state that is no longer good ends the wait
  // too.
  const bool settled = connection->wait_until([context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled)
    return util::fail("Could not connect to the sound server: " + connection->no_answer());
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return util::fail("Could not connect to the sound server: " + connection->last_error());
  }
  return connection;
}

// Must run without the loop lock held and not on the loop thread, because stopping the loop waits
// for that thread to finish. The context goes before the loop it runs on.
PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    if (running_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (running_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    if (running_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::string PulseConnection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

std::string PulseConnection::no_answer() const {
  return "The sound server did not answer within " + std::to_string(reply_limit_.count()) + " ms";
}

// Returns at once, without a timer, when `done` already holds. Otherwise a timer on the same loop
// guarantees a wake-up even if the server stays silent.
bool PulseConnection::wait_until(const std::function<bool()>& done) {
  if (done()) return true;
  Deadline deadline{loop_};
  const pa_usec_t limit = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(reply_limit_).count());
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + limit, &on_deadline, &deadline);
  // Without a timer the wait could last forever, so it is not started and counts as unanswered.
  if (timer == nullptr) return false;
  while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  // `deadline` is on this stack, so the timer must be gone before the return.
  api->time_free(timer);
  // Asked once more because the reply may arrive together with the deadline; it then still counts.
  return done();
}

// Takes over the caller's reference to the operation and releases it on every path.
util::Status PulseConnection::wait_for(pa_operation* operation) {
  if (operation == nullptr) return util::fail(last_error());
  const bool answered =
      wait_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // The callback would write into the caller's stack struct, so a late reply must not reach it.
  if (!answered) pa_operation_cancel(operation);
  // An operation can leave the running state by being cancelled, for example when the connection
  // breaks; that counts as a failure.
  const bool done = answered && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  if (!answered) return util::fail(no_answer());
  if (!done) return util::fail(last_error());
  return {};
}

util::Result<std::vector<SourceInfo>> PulseConnection::list_sources() {
  PulseLock lock(loop_);
  SourceListing listing{loop_, {}, false};
  pa_operation* operation = pa_context_get_source_info_list(context_, &on_source_info, &listing);
  if (util::Status answered = wait_for(operation); !answered) {
    return util::fail("Could not list the audio sources: " + answered.error());
  }
  // The operation completes even when the listing ended in an error, so the flag is checked
  // separately from the wait.
  if (listing.failed) return util::fail("Could not list the audio sources: " + last_error());
  // The explicit move avoids copying the vector, since a member of a local is not moved by a plain
  // return.
  return std::move(listing.sources);
}

util::Result<std::string> PulseConnection::default_source_name() {
  PulseLock lock(loop_);
  ServerQuery query{loop_, std::nullopt, {}, false};
  pa_operation* operation = pa_context_get_server_info(context_, &on_server_info, &query);
  if (util::Status answered = wait_for(operation); !answered) {
    return util::fail("Could not read the sound server's defaults: " + answered.error());
  }
  if (!query.answered) {
    return util::fail("Could not read the sound server's defaults: " + last_error());
  }
  // A server that names no default is not an error; it becomes an empty string.
  return query.default_source.value_or(std::string());
}

// Sends the same request as default_source_name but returns the identity that on_server_info put
// together.
util::Result<std::string> PulseConnection::server_identity() {
  PulseLock lock(loop_);
  ServerQuery query{loop_, std::nullopt, {}, false};
  pa_operation* operation = pa_context_get_server_info(context_, &on_server_info, &query);
  if (util::Status answered = wait_for(operation); !answered) {
    return util::fail("Could not ask the sound server who it is: " + answered.error());
  }
  if (!query.answered) {
    return util::fail("Could not ask the sound server who it is: " + last_error());
  }
  return query.identity;
}

}  // namespace kelo::platform::pulse
