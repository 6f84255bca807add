// A loopback HTTP server written on plain sockets, for tests where the exact bytes matter: the test
// writes the response itself, can trickle it, fall silent, or cut the connection. Each connection
// carries one request and is closed when the handler returns. Every request is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelo::testing {

// Accepts loopback TCP connections on one thread and gives each its own thread, which reads up to
// the blank line, parses the head into a RawRequest, stores a copy and then calls the test's
// handler with a RawConnection for the reply. Handlers of different connections can therefore run
// at the same time. One mutex guards the recorded requests, the open descriptors, the connection
// threads and the release flag. Destruction ends the acceptor first and the connection threads
// after it.
struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      // Names match whatever their case, and the four-iterator form also requires equal lengths;
      // the first matching header wins.
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

class RawHttpServer;

// The server's end of one connection, handed to the handler.
class RawConnection {
 public:
  RawConnection(int fd, RawHttpServer& server) : fd_(fd), server_(server) {}
  // False once the client has gone.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, so the loop drops what went out and goes on.
      // MSG_NOSIGNAL turns a vanished client into an error here instead of a SIGPIPE that would
      // kill the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    // Linger on with zero seconds only arms the reset: it happens when serve() closes the
    // descriptor after the handler returns, and unsent bytes are discarded.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  // Keeps the connection open and silent until the server is released or ends.
  inline void hold();

 private:
  int fd_;
  RawHttpServer& server_;
};

class RawHttpServer {
 public:
  using Handler = std::function<void(const RawRequest&, RawConnection&)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays 0, so the kernel picks a free one; getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("raw server could not listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the mutex and vectors declared after acceptor_ and the
    // listening socket must be ready.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawHttpServer() {
    stopping_ = true;
    release();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no connection can be added to the lists taken below.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out and joined without the lock, since each needs the mutex in
      // serve() before it can finish.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // Lasting: released_ is never cleared, so later holds return at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  void hold_until_released() {
    std::unique_lock lock(mutex_);
    // The 60-second cap keeps a forgotten release from hanging a test for good.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_ || stopping_; });
  }

  // A response head with the given status line and headers, ending in the blank line.
  static std::string head(int status, std::string_view reason,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // A client that leaves before the blank line is neither recorded nor handed to the handler.
    // Body bytes that arrived with the head are dropped.
    if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
      RawRequest request = parse(data.substr(0, end));
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test that has seen a reply also finds its request
        // here.
        requests_.push_back(request);
      }
      changed_.notify_all();
      RawConnection connection(fd, *this);
      handler_(request, connection);
    }
    {
      std::lock_guard lock(mutex_);
      // Removed before the close: the kernel may reuse the number at once, and the destructor
      // would then shut down a stranger's descriptor.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
  }

  static RawRequest parse(const std::string& head) {
    RawRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto space = first.find(' ');
    request.method = first.substr(0, space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters "/a".
    request.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // The caller cut off the blank line, so the last header has no line end: line_end is npos,
      // substr takes the rest and the loop stops.
      const std::string line = head.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    return request;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<RawRequest> requests_;
};

inline void RawConnection::hold() { server_.hold_until_released(); }

}  // namespace kelo::testing
