#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace kelo::platform {

namespace {
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

util::Result<LoopbackListener> LoopbackListener::bind_any_port() {
  SocketGuard socket_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket_fd.fd < 0) return util::fail(util::last_os_error_text());
  sockaddr_in address = loopback(0);
  if (::bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd.fd, 1) != 0) {
    return util::fail(util::last_os_error_text());
  }
  LoopbackListener listener;
  listener.fd_ = std::exchange(socket_fd.fd, -1);
  return listener;
}

util::Result<std::uint16_t> LoopbackListener::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return util::fail(util::last_os_error_text());
  }
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

void LoopbackListener::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

util::Status probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  SocketGuard socket_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket_fd.fd < 0) return util::fail(util::last_os_error_text());
  sockaddr_in address = loopback(port);
  if (::connect(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return {};
  if (errno != EINPROGRESS) return util::fail(util::last_os_error_text());
  pollfd waiter{socket_fd.fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return util::fail(util::last_os_error_text());
  if (ready == 0) return util::fail(util::os_error_text(ETIMEDOUT));
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket_fd.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return util::fail(util::last_os_error_text());
  }
  if (error != 0) return util::fail(util::os_error_text(error));
  return {};
}

}  // namespace kelo::platform
