/*
 * Moves, stops and releases the records that own a watchdog thread or a server child. A watchdog
 * ends by setting its flag and then joining. A child is killed and waited for before its output
 * pumps are joined.
 */
#include "engines/support/server_records.h"

namespace kelo::engines {

EngineWatchdog& EngineWatchdog::operator=(EngineWatchdog&& other) noexcept {
  if (this != &other) {
    // Takes the former thread along; its destructor stops and joins that thread once the new one
    // is in place.
    EngineWatchdog old(std::move(*this));
    stop = std::move(other.stop);
    thread = std::move(other.thread);
  }
  return *this;
}

EngineWatchdog::~EngineWatchdog() {
  // A moved-from record has no flag left.
  if (stop) stop->store(true);
  if (thread && thread->joinable()) (void)thread->join();
}

void stop_watchdog(std::optional<EngineWatchdog> watchdog) {
  if (!watchdog) return;
  watchdog->stop->store(true);
  if (watchdog->thread) {
    auto thread = std::move(*watchdog->thread);
    watchdog->thread.reset();
    // How the thread ended does not matter here.
    if (thread.joinable()) (void)thread.join();
  }
}

ServerChild& ServerChild::operator=(ServerChild&& other) noexcept {
  if (this != &other) {
    release();
    child = std::move(other.child);
    job = std::move(other.job);
    log_readers = std::move(other.log_readers);
  }
  return *this;
}

void ServerChild::publish_port(std::atomic<std::uint16_t>& published, std::uint16_t port) {
  // Stored before the action is registered: on_end() runs it at once if the child has already
  // ended, and the port must then fall back to 0.
  published.exchange(port);
  if (!log_readers.end_notice) return;
  log_readers.end_notice->on_end([&published, port] {
    std::uint16_t expected = port;
    published.compare_exchange_strong(expected, 0);
  });
}

void ServerChild::release() noexcept {
  // Cancelled first so that the kill below does not clear the port. The kill precedes the join
  // because the pumps read until their pipe ends.
  if (log_readers.end_notice) log_readers.end_notice->cancel();
  if (child.valid()) {
    (void)child.kill();
    (void)child.wait();
  }
  join_log_reader_threads(log_readers);
  log_readers.diagnostics.reset();
  if (child.valid()) {
    child.close_pipes();
    child = platform::ChildProcess{};
  }
  if (job) {
    job->close();
    job.reset();
  }
}

void shutdown_whisper_server(ResidentWhisperServer server) { server.process.release(); }

void shutdown_parakeet_server(ParakeetServer server) { server.process.release(); }

}  // namespace kelo::engines
