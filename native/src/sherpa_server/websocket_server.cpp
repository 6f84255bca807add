/*
 * Accepts loopback TCP connections and runs each as a Session on its own strand, while decoding
 * happens on a separate thread pool. Data goes from the socket into the assembler, from there
 * through pending_ to a worker, then back to the strand and through outgoing_ to the client. A
 * session's queues and flags are touched only from its handlers on that strand, so they need no
 * lock; the connection count is shared by sessions and has a mutex. listen() must succeed before
 * run(), which lends the calling thread to the I/O loop.
 */
#include "sherpa_server/websocket_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo::sherpa_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Each read takes at most one client message's worth (Kelo sends 64 KiB messages).
constexpr std::size_t kReadPiece = 64 * 1024;
// Of a text message only its start matters: "Done", or the start of the refused text.
constexpr std::size_t kTextKept = 128;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Replies of a connection waiting to be written before it reads no more: a client that sends
// request after request and never reads its replies is held by its own socket, not by our memory.
constexpr std::size_t kMaxWaitingReplies = 4;
// Used for the log alone: the WebSocket protocol reserves this code for a connection that ended
// without a close frame and forbids sending it.
constexpr std::uint16_t kAbnormalClose = 1006;

// Code 1000 with reason "bye" gives "1000,bye"; without a reason the comma is left out too.
std::string close_text(std::uint16_t code, std::string_view reason) {
  std::string text = std::to_string(code);
  if (!reason.empty()) text.append(",").append(reason);
  return text;
}

std::string quoted_agent(std::string_view agent) {
  std::string out = "\"";
  for (char c : agent) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Pending handlers and sessions keep a plain pointer or reference to this object, so it lives on
// the heap at a fixed address and must outlast them.
struct WebSocketServer::Impl {
  Impl(const TransportSettings& s, DecodeFunction d, AccessLog& log)
      : settings(s),
        decode(std::move(d)),
        access_log(log),
        io(s.io_threads),
        acceptor(io),
        retry(io),
        work(static_cast<std::size_t>(s.work_threads)) {}

  void accept_next();
  void connection_opened();
  void connection_closed();

  TransportSettings settings;
  DecodeFunction decode;
  AccessLog& access_log;
  asio::io_context io;
  // Declared after io because the acceptor and the timer are built on it and must be destroyed
  // before it.
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::thread_pool work;
  std::mutex connections_mutex;
  int connections = 0;
};

namespace {

// Nothing owns a session but its own outstanding operations: each handler holds a shared_ptr, and
// the session goes when the last one is released.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, WebSocketServer::Impl& server)
      : ws_(std::move(socket)),
        server_(server),
        assembler_(server.settings.max_utterance_seconds) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start() {
    beast::error_code ec;
    const auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    // The HTTP request is read here rather than by the WebSocket accept, so that its headers and
    // target are still at hand for the access log.
    http::async_read(ws_.next_layer(), buffer_, upgrade_,
                     beast::bind_front_handler(&Session::on_upgrade_read, shared_from_this()));
  }

 private:
  void on_upgrade_read(beast::error_code ec, std::size_t) {
    // Returning without starting another operation drops the last reference, which closes the
    // socket; the connection was never counted, so nothing is logged.
    if (ec) return;
    // The WebSocket stream runs its own timers from here on, and the TCP stream's deadline would
    // otherwise cut off an open connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHandshakeTimeout;
    // A client may stay silent between utterances for as long as it likes without being
    // disconnected.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(0);  // the assembler bounds what a request may hold
    ws_.async_accept(upgrade_, beast::bind_front_handler(&Session::on_accept, shared_from_this()));
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    // From here on finish() must undo the count and write the disconnect line.
    opened_ = true;
    // The same buffer now collects message payload, so nothing of the handshake may remain in it.
    buffer_.consume(buffer_.size());
    server_.connection_opened();
    const auto version = upgrade_[http::field::sec_websocket_version];
    server_.access_log.write("connect", "WebSocket Connection " + peer_ + " v" +
                                            std::string(version) + " " +
                                            quoted_agent(upgrade_[http::field::user_agent]) + " " +
                                            std::string(upgrade_.target()) + " 101");
    read_next();
  }

  void read_next() {
    ws_.async_read_some(buffer_, kReadPiece,
                        beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  // One call may carry only part of a message. It ends by closing, by pausing, or by starting the
  // next read, so two reads never overlap.
  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      finish();
      return;
    }
    const bool ends = ws_.is_message_done();
    // A view into buffer_, valid only until consume(); both branches use the bytes first.
    const auto data = buffer_.cdata();
    const auto* bytes = static_cast<const std::byte*>(data.data());
    if (ws_.got_text()) {
      // With 100 bytes kept and 64 arriving, 28 are added. The inner min keeps the unsigned
      // subtraction from wrapping.
      const std::size_t keep = std::min(data.size(), kTextKept - std::min(kTextKept, text_.size()));
      text_.append(reinterpret_cast<const char*>(bytes), keep);
      text_size_ += data.size();
      buffer_.consume(data.size());
      if (ends) {
        // Every finished text message ends the session, so text_ never has to be reset for another
        // one.
        start_close(close_for_text_message(text_));
        return;
      }
    } else {
      const auto outcome = assembler_.feed({bytes, data.size()}, ends);
      buffer_.consume(data.size());
      if (outcome.step == RequestAssembler::Step::Refuse) {
        start_close(outcome.close);
        return;
      }
      if (outcome.step == RequestAssembler::Step::Complete) {
        pending_.push_back(std::make_shared<AudioRequest>(assembler_.take()));
        // An idle session moves the request straight to a worker, leaving pending_ empty and
        // reading going on; a second utterance stays queued and pauses it.
        decode_next();
      }
    }
    if (!may_read()) {
      reading_paused_ = true;
      return;
    }
    read_next();
  }

  // A client that sends utterance after utterance without waiting holds at most one beside the
  // one decoding, and at most a few replies it has not read; the rest waits in the socket until a
  // decode ends and the replies are taken.
  bool may_read() const { return pending_.empty() && outgoing_.size() < kMaxWaitingReplies; }

  void resume_reading() {
    // The paused flag proves that no read is outstanding; without that test a second read could
    // start beside the first, which the stream does not allow.
    if (!reading_paused_ || closing_ || finished_ || !may_read()) return;
    reading_paused_ = false;
    read_next();
  }

  // One utterance of this connection at a time on the workers, so replies keep their order.
  void decode_next() {
    if (decoding_ || pending_.empty() || closing_ || finished_) return;
    decoding_ = true;
    std::shared_ptr<AudioRequest> request = std::move(pending_.front());
    pending_.pop_front();
    asio::post(server_.work, [self = shared_from_this(), request = std::move(request)]() mutable {
      std::string json = self->server_.decode(std::move(*request));
      request.reset();
      // The worker must not touch session state, so the reply is posted back to the strand.
      asio::post(self->ws_.get_executor(),
                 [self, json = std::move(json)]() mutable { self->on_decoded(std::move(json)); });
    });
  }

  void on_decoded(std::string json) {
    decoding_ = false;
    // A decode under way cannot be cancelled; its reply is dropped here if the session has begun
    // to close meanwhile.
    if (closing_ || finished_) return;
    outgoing_.push_back(std::move(json));
    write_next();
    // Comes before resume_reading() because it takes the waiting request out of pending_, which
    // may_read() needs to find empty.
    decode_next();
    resume_reading();
  }

  // The only place that starts a write or a close, so the two never overlap; a waiting close goes
  // out once the queue is empty.
  void write_next() {
    if (writing_) return;
    if (outgoing_.empty()) {
      if (close_waiting_) send_close();
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The stream does not copy the text, so the front element must stay until on_write() pops it.
    // Adding to the back of a deque leaves that element in place.
    ws_.async_write(asio::buffer(outgoing_.front()),
                    beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    outgoing_.pop_front();
    if (ec) {
      outgoing_.clear();
      // A closing session, or one that waits for its replies to be taken, reads no more, so
      // nothing else would see the broken connection.
      if (closing_ || reading_paused_) finish();
      return;  // otherwise the read side sees it and ends the session
    }
    write_next();
    // The reply being written counts towards the limit until popped: with four queued, reading can
    // resume after one is written, provided no request is pending.
    resume_reading();
  }

  // Replies already being written go out first; nothing is read or decoded any more.
  void start_close(CloseOrder order) {
    if (closing_) return;
    closing_ = true;
    pending_.clear();
    close_order_ = std::move(order);
    close_waiting_ = true;
    // Sends the close at once when nothing is being written; otherwise on_write() gets there after
    // the last reply.
    write_next();
  }

  void send_close() {
    close_waiting_ = false;
    close_sent_ = true;
    websocket::close_reason reason(close_order_.reason);
    // Set after construction, because building a close_reason from text alone gives it the normal
    // code.
    reason.code = close_order_.code;
    ws_.async_close(reason, beast::bind_front_handler(&Session::on_closed, shared_from_this()));
  }

  void on_closed(beast::error_code) { finish(); }

  // Reached from a failed read, a failed write or a completed close, sometimes more than one of
  // them; the flag lets the count drop just once.
  void finish() {
    if (finished_) return;
    finished_ = true;
    pending_.clear();
    if (!opened_) return;
    server_.connection_closed();
    const websocket::close_reason& remote = ws_.reason();
    const bool remote_closed = remote.code != websocket::close_code::none;
    std::string local = close_text(kAbnormalClose, "");
    // Our own close order takes precedence over the client's code. A client closing with 1000 and
    // "bye" logs local:[1000] remote:[1000,bye]; a dropped connection logs 1006 for both.
    if (close_sent_) {
      local = close_text(close_order_.code, close_order_.reason);
    } else if (remote_closed) {
      local = close_text(remote.code, "");  // the stream answered the client's close
    }
    const std::string remote_text =
        remote_closed
            ? close_text(remote.code, std::string_view(remote.reason.data(), remote.reason.size()))
            : close_text(kAbnormalClose, "");
    server_.access_log.write("disconnect",
                             "Disconnect close local:[" + local + "] remote:[" + remote_text + "]");
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebSocketServer::Impl& server_;
  RequestAssembler assembler_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> upgrade_;
  std::string peer_;
  std::string text_;
  std::size_t text_size_ = 0;
  std::deque<std::shared_ptr<AudioRequest>> pending_;
  std::deque<std::string> outgoing_;
  CloseOrder close_order_;
  bool opened_ = false;
  bool decoding_ = false;
  bool writing_ = false;
  bool reading_paused_ = false;
  bool closing_ = false;
  bool close_waiting_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
};

}  // namespace

void WebSocketServer::Impl::accept_next() {
  // The new socket's executor is a fresh strand, which serialises that session's handlers even
  // when several threads run io.
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->start();
      accept_next();
      return;
    }
    // Out of descriptors, for example: try again shortly instead of spinning.
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this](beast::error_code) { accept_next(); });
  });
}

void WebSocketServer::Impl::connection_opened() {
  // Logging under the lock keeps the printed counts in the order in which they changed.
  std::lock_guard lock(connections_mutex);
  ++connections;
  log_line(kOpenPlace, "Number of active connections: " + std::to_string(connections));
}

void WebSocketServer::Impl::connection_closed() {
  std::lock_guard lock(connections_mutex);
  --connections;
  log_line(kClosePlace, "Number of active connections: " + std::to_string(connections));
}

util::Result<std::unique_ptr<WebSocketServer>> WebSocketServer::listen(
    const TransportSettings& settings, DecodeFunction decode, AccessLog& access_log) {
  auto impl = std::make_unique<Impl>(settings, std::move(decode), access_log);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(settings.port));
  beast::error_code ec;
  // Each step runs only if the one before succeeded, so ec holds the first failure when it is
  // reported.
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return util::fail("Failed to listen on 127.0.0.1:" + std::to_string(settings.port) + ": " +
                      ec.message());
  }
  // Only queues the accept; its handler does not run until run() is called.
  impl->accept_next();
  return std::unique_ptr<WebSocketServer>(new WebSocketServer(std::move(impl)));
}

WebSocketServer::WebSocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketServer::~WebSocketServer() {
  impl_->io.stop();
  // Queued decodes use the decode function held in Impl, so the workers must finish before impl_
  // is destroyed.
  impl_->work.join();
}

void WebSocketServer::run() {
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread serves too: three I/O threads mean two extra ones.
  for (int i = 1; i < impl_->settings.io_threads; ++i) {
    threads.emplace_back([this] { impl_->io.run(); });
  }
  impl_->io.run();
  for (auto& thread : threads) thread.join();
}

}  // namespace kelo::sherpa_server
