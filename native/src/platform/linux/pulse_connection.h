// One connection to the PulseAudio server (PipeWire serves the same protocol): a threaded main
// loop named "kelo-pulse" and a context that is ready. Every call into libpulse happens with the
// loop locked (`PulseLock`); callbacks run on the loop's thread with the lock held.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::platform::pulse {

struct SourceInfo {
  std::string name;                        // the server's identifier, used to connect a stream
  std::optional<std::string> description;  // what users see; the device name in Kelo
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
  bool monitor = false;  // the monitor of an output sink
};

class PulseConnection {
 public:
  // Every wait for the server (the connection, each operation, a stream) lasts at most
  // `reply_limit`.
  static util::Result<std::shared_ptr<PulseConnection>> connect(
      const std::string& client_name, std::chrono::milliseconds reply_limit);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const noexcept { return loop_; }
  pa_context* context() const noexcept { return context_; }
  // The context's last error as text; call with the loop locked.
  std::string last_error() const;
  // Waits (loop locked, callbacks signalling the loop) until `done` holds; false when the reply
  // limit passed first.
  bool wait_until(const std::function<bool()>& done);
  // "The sound server did not answer within {n} ms".
  std::string no_answer() const;

  // Both lock the loop themselves.
  util::Result<std::vector<SourceInfo>> list_sources();
  // Empty when the server names no default source.
  util::Result<std::string> default_source_name();
  // The server's own name and version, joined by a blank.
  util::Result<std::string> server_identity();

 private:
  PulseConnection() = default;
  // Waits (loop locked) until the operation is done; false when it was cancelled or got no
  // answer in time (it is then cancelled, so its callback never runs).
  // A null operation fails with the context's error.
  util::Status wait_for(pa_operation* operation);

  std::chrono::milliseconds reply_limit_{5000};
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace kelo::platform::pulse
