// Records of the resident engine servers and their watchdogs, kept in the engine slots of AppState.
// A record owns its child: releasing it (shutdown, replacement, or AppState going away) kills the
// child, waits for it, joins its output pumps and closes its kill-on-close group.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engines/support/sidecar_output.h"
#include "platform/process.h"
#include "util/named_thread.h"

namespace kelo::engines {

// A watchdog thread's shared stop flag and its handle (absent when the thread could not start).
// Discarding it stops the thread and waits for it.
struct EngineWatchdog {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<util::NamedThread> thread;

  EngineWatchdog() = default;
  EngineWatchdog(EngineWatchdog&&) noexcept = default;
  EngineWatchdog& operator=(EngineWatchdog&& other) noexcept;
  EngineWatchdog(const EngineWatchdog&) = delete;
  EngineWatchdog& operator=(const EngineWatchdog&) = delete;
  ~EngineWatchdog();
};

// Sets the stop flag and waits for the thread; nothing for an empty slot. Never call it from the
// watchdog thread itself.
void stop_watchdog(std::optional<EngineWatchdog> watchdog);

// What both server records own of their child.
struct ServerChild {
  platform::ChildProcess child;
  std::optional<platform::KillOnCloseGroup> job;  // absent when it could not be set up
  SidecarLogReaders log_readers;

  ServerChild() = default;
  ServerChild(platform::ChildProcess c, std::optional<platform::KillOnCloseGroup> j,
              SidecarLogReaders r)
      : child(std::move(c)), job(std::move(j)), log_readers(std::move(r)) {}
  ServerChild(ServerChild&&) noexcept = default;
  ServerChild& operator=(ServerChild&& other) noexcept;
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  ~ServerChild() { release(); }

  // Publishes the server's port in `published`; it goes back to 0 as soon as the pumps see the
  // child end (unless another port was published meanwhile), so no request goes to a program that
  // took the freed port. Nothing is cleared once the record is being released: its releaser sets
  // the port itself.
  void publish_port(std::atomic<std::uint16_t>& published, std::uint16_t port);

  // Kill (errors ignored), wait (errors ignored), join the pumps, close the pipes, close the group.
  void release() noexcept;
};

// The running whisper.cpp server child.
struct ResidentWhisperServer {
  ServerChild process;
  std::string model_name;  // exactly as the caller of the start gave it
  std::string backend;     // "cuda" or "cpu"
  std::uint16_t port = 0;
};

// The running sherpa-onnx server child (Parakeet).
struct ParakeetServer {
  ServerChild process;
  std::string provider;              // "cpu", "cuda" or "directml"
  std::filesystem::path executable;  // the program exactly as it was started
  std::uint16_t port = 0;
};

// Release a record taken out of its slot; blocks until the child has ended. Never fails.
void shutdown_whisper_server(ResidentWhisperServer server);
void shutdown_parakeet_server(ParakeetServer server);

}  // namespace kelo::engines
