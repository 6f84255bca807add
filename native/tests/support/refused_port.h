// A loopback port where nothing listens, for tests of unreachable services. A port that a server
// freed can be handed to another test running beside this one; this one stays bound (never
// listening) for as long as it lives, so connecting is refused and nobody else can take it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelo::testing {

class RefusedPort {
 public:
  RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // No SO_REUSEADDR: every other bind of this port fails while the socket lives.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      const std::string cause = std::strerror(errno);
      close(fd_);
      throw std::runtime_error("bind: " + cause);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  RefusedPort(RefusedPort&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  RefusedPort& operator=(RefusedPort&&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base_url() + path; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace kelo::testing
