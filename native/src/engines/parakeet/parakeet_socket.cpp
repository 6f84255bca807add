#include "engines/parakeet/parakeet_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <optional>
#include <utility>

#include "util/os_error.h"

namespace kelo::engines {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr int kMaxIovecs = 16;

// Waits for `events` on the descriptor for at most `limit`: 1 ready, 0 timed out, -1 error (errno).
int wait_for(int fd, short events, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

beast::error_code system_error(int error) {
  return beast::error_code(error, asio::error::get_system_category());
}

// The layer under the WebSocket: a non-blocking TCP socket whose reads and writes wait in poll()
// with a limit. A read that times out asks `on_idle` whether to go on, so the WebSocket's own state
// survives a wait that the caller wants to continue.
class PolledStream {
 public:
  using executor_type = asio::io_context::executor_type;

  PolledStream(asio::io_context& io, int fd) : io_(&io), fd_(fd) {}
  PolledStream(PolledStream&& other) noexcept : io_(other.io_), fd_(std::exchange(other.fd_, -1)) {}
  PolledStream(const PolledStream&) = delete;
  PolledStream& operator=(const PolledStream&) = delete;
  ~PolledStream() { close(); }

  executor_type get_executor() noexcept { return io_->get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[kMaxIovecs];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kMaxIovecs; ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) iov[count++] = {b.data(), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    const bool asks = on_idle != nullptr && *on_idle;
    for (;;) {
      // Asked on every wake-up, whatever woke us: a peer that keeps the line busy (pings, endless
      // fragments, a frame a byte at a time) must not hold a read past the caller's limits.
      if (past_deadline() || (asks && !(*on_idle)())) return stop_waiting(ec);
      const ssize_t got = ::readv(fd_, iov, count);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = system_error(errno);
        return 0;
      }
      const int ready =
          wait_for(fd_, POLLIN, bounded(asks ? std::min(idle_check, read_timeout) : read_timeout));
      if (ready < 0) {
        ec = system_error(errno);
        return 0;
      }
      if (ready == 0 && !asks) return stop_waiting(ec);
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[kMaxIovecs];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kMaxIovecs; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    const bool asks = on_idle != nullptr && *on_idle;
    const auto give_up = Clock::now() + write_timeout;
    for (;;) {
      // A peer that never reads fills the line, and a pong answered inside a read, a sample
      // message or "Done" then waits for room: the caller's limits and cancellation still hold.
      if (past_deadline() || (asks && !(*on_idle)())) return stop_waiting(ec);
      msghdr message{};
      message.msg_iov = iov;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (sent > 0) {
        pong_pending = false;
        return static_cast<std::size_t>(sent);
      }
      if (sent == 0) {
        ec = system_error(ECONNRESET);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = system_error(errno);
        return 0;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      const int ready = wait_for(fd_, POLLOUT, bounded(asks ? std::min(idle_check, left) : left));
      if (ready < 0) {
        ec = system_error(errno);
        return 0;
      }
    }
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  bool past_deadline() const { return deadline && Clock::now() >= *deadline; }
  // A wait shortened to what is left before the deadline.
  std::chrono::milliseconds bounded(std::chrono::milliseconds wait) const {
    if (!deadline) return wait;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  std::size_t stop_waiting(beast::error_code& ec) {
    idle_stopped = true;
    ec = asio::error::timed_out;
    return 0;
  }

  void shutdown_send() noexcept {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  bool is_open() const noexcept { return fd_ >= 0; }

  std::chrono::milliseconds read_timeout{1000};
  std::chrono::milliseconds write_timeout{1000};
  std::chrono::milliseconds idle_check{1000};
  const std::function<bool()>* on_idle = nullptr;
  // A limit on every read and write together (the opening handshake's), none when absent.
  std::optional<Clock::time_point> deadline;
  bool idle_stopped = false;
  bool pong_pending = false;  // a ping arrived and its pong is not written yet
  bool close_seen = false;    // the server's close frame arrived

 private:
  asio::io_context* io_;
  int fd_;
};

// The closing handshake's last step for our side: our close frame is written already; the TCP
// socket is closed by the owner.
void teardown(beast::role_type, PolledStream& stream, beast::error_code& ec) {
  stream.shutdown_send();
  ec = {};
}

std::string describe(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return util::os_error_text(ec.value());
  return ec.message();
}

std::string describe_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "close frame without a status code";
  std::string text = "close code " + std::to_string(reason.code);
  if (!reason.reason.empty())
    text += ", reason \"" + std::string(reason.reason.data(), reason.reason.size()) + "\"";
  return text;
}

}  // namespace

struct ParakeetSocket::Impl {
  Impl(int fd, const ParakeetSocketLimits& l) : ws(io, fd), limits(l) {}
  asio::io_context io;
  websocket::stream<PolledStream> ws;
  ParakeetSocketLimits limits;
  beast::flat_buffer buffer;
};

ParakeetSocket::ParakeetSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParakeetSocket::ParakeetSocket(ParakeetSocket&&) noexcept = default;
ParakeetSocket& ParakeetSocket::operator=(ParakeetSocket&&) noexcept = default;
ParakeetSocket::~ParakeetSocket() = default;

util::Result<ParakeetSocket> ParakeetSocket::open(std::uint16_t port,
                                                  const ParakeetSocketLimits& limits,
                                                  const std::function<bool()>& cancelled) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail("TCP connect failed: " + util::last_os_error_text());
  auto impl = std::make_unique<Impl>(fd, limits);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      return util::fail("TCP connect failed: " + util::last_os_error_text());
    }
    const auto connect_deadline = Clock::now() + limits.connect_timeout;
    int ready = 0;
    while (ready == 0 && Clock::now() < connect_deadline) {
      if (cancelled && cancelled()) return util::fail(std::string(kParakeetCancelledText));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - Clock::now());
      ready = wait_for(fd, POLLOUT, std::min(limits.idle_check, left));
    }
    if (ready <= 0) {
      return util::fail("TCP connect failed: " +
                        util::os_error_text(ready < 0 ? errno : ETIMEDOUT));
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return util::fail("TCP connect failed: " + util::os_error_text(error));
  }
  // Small messages (the header, "Done", pongs) go out at once.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  auto& stream = impl->ws.next_layer();
  stream.read_timeout = limits.handshake_timeout;
  stream.write_timeout = limits.handshake_timeout;
  stream.idle_check = limits.idle_check;
  // The whole handshake has the one limit, however the peer paces its answer, and a cancellation
  // ends it at the next wake-up.
  stream.deadline = Clock::now() + limits.handshake_timeout;
  bool was_cancelled = false;
  const std::function<bool()> keep_waiting = [&] {
    was_cancelled = cancelled && cancelled();
    return !was_cancelled;
  };
  stream.on_idle = &keep_waiting;
  impl->ws.auto_fragment(false);
  impl->ws.read_message_max(kMaxParakeetReplyBytes);
  impl->ws.control_callback([&stream](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) stream.pong_pending = true;
    if (kind == websocket::frame_type::close) stream.close_seen = true;
  });
  beast::error_code ec;
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  stream.on_idle = nullptr;
  stream.deadline.reset();
  if (was_cancelled) return util::fail(std::string(kParakeetCancelledText));
  if (ec) return util::fail("WebSocket handshake failed: " + describe(ec));
  stream.read_timeout = limits.read_timeout;
  stream.write_timeout = limits.write_timeout;
  return ParakeetSocket(std::move(impl));
}

util::Status ParakeetSocket::send(bool binary, const void* data, std::size_t size,
                                  const std::function<bool()>& cancelled) {
  auto& stream = impl_->ws.next_layer();
  bool was_cancelled = false;
  const std::function<bool()> keep_waiting = [&] {
    was_cancelled = cancelled && cancelled();
    return !was_cancelled;
  };
  // The whole message within the write time-out, however the peer paces its reading, and never
  // past a limit already set on the stream (the end of the session's).
  const auto outer = stream.deadline;
  const auto limit = Clock::now() + stream.write_timeout;
  stream.deadline = outer ? std::min(*outer, limit) : limit;
  stream.on_idle = cancelled ? &keep_waiting : nullptr;
  beast::error_code ec;
  impl_->ws.binary(binary);
  impl_->ws.write(asio::buffer(data, size), ec);
  stream.on_idle = nullptr;
  stream.deadline = outer;
  if (was_cancelled) return util::fail(std::string(kParakeetCancelledText));
  if (ec) return util::fail(describe(ec));
  return {};
}

util::Status ParakeetSocket::send_binary(const void* data, std::size_t size,
                                         const std::function<bool()>& cancelled) {
  return send(true, data, size, cancelled);
}

util::Status ParakeetSocket::send_text(std::string_view text,
                                       const std::function<bool()>& cancelled) {
  return send(false, text.data(), text.size(), cancelled);
}

ParakeetMessage ParakeetSocket::read_message(const std::function<bool()>& keep_waiting) {
  auto& stream = impl_->ws.next_layer();
  stream.on_idle = &keep_waiting;
  stream.idle_stopped = false;
  impl_->buffer.clear();
  beast::error_code ec;
  impl_->ws.read(impl_->buffer, ec);
  stream.on_idle = nullptr;
  if (!ec) {
    if (!impl_->ws.got_text()) return {ParakeetMessage::Kind::Binary, {}};
    return {ParakeetMessage::Kind::Text, beast::buffers_to_string(impl_->buffer.data())};
  }
  if (ec == websocket::error::closed || stream.close_seen) {
    return {ParakeetMessage::Kind::Closed, describe_close(impl_->ws.reason())};
  }
  if (stream.idle_stopped) return {ParakeetMessage::Kind::Idle, describe(ec)};
  if (stream.pong_pending) return {ParakeetMessage::Kind::PingFailed, describe(ec)};
  return {ParakeetMessage::Kind::Failed, describe(ec)};
}

void ParakeetSocket::close_session(std::chrono::milliseconds wait) {
  if (!impl_ || !impl_->ws.next_layer().is_open()) return;
  // The one limit covers "Done", the reads and every write inside them (pongs, the close reply).
  auto& stream = impl_->ws.next_layer();
  const auto deadline = Clock::now() + wait;
  stream.deadline = deadline;
  const std::function<bool()> keep_waiting = [&] { return Clock::now() < deadline; };
  if (send_text("Done")) {
    for (;;) {
      const ParakeetMessage message = read_message(keep_waiting);
      if (message.kind != ParakeetMessage::Kind::Text &&
          message.kind != ParakeetMessage::Kind::Binary) {
        break;
      }
      if (Clock::now() >= deadline) break;
    }
  }
  stream.deadline.reset();
}

void ParakeetSocket::close() noexcept {
  if (impl_) impl_->ws.next_layer().close();
}

bool ParakeetSocket::is_open() const noexcept { return impl_ && impl_->ws.next_layer().is_open(); }

}  // namespace kelo::engines
