// Loopback TCP helpers for the local engine servers: a port the system picks, and a connect test.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "util/result.h"

namespace kelo::platform {

// A listening socket on 127.0.0.1; closed when released.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { close(); }

  // Binds 127.0.0.1 port 0 and listens; the error is the system text.
  static util::Result<LoopbackListener> bind_any_port();
  util::Result<std::uint16_t> local_port() const;
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Opens a TCP connection to 127.0.0.1:port within the time-out and closes it again.
util::Status probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout);

// Who would answer a connection to 127.0.0.1:port: the listening TCP sockets on that port whose
// address takes it (127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1), their socket inodes compared with
// the open files of process `pid`. Every user's sockets are seen, so a port that another program
// grabbed between its reservation and the child's own bind is told apart from the child's.
enum class PortListener {
  None,     // nothing listens there (yet)
  Process,  // every such listener is held by the process
  Other,    // at least one is held by another process (or could not be told)
};
PortListener loopback_port_listener(std::uint16_t port, std::uint32_t pid);

}  // namespace kelo::platform
