// Speaking to a Parakeet server in tests: the request's byte stream (little-endian rate, byte count
// and float32 samples), sent in messages of chosen sizes over Kelo's own WebSocket client, the next
// message read with a generous limit, the "text" of a JSON reply, and a raw client that can reset
// its connection in the middle of a request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/parakeet/parakeet_socket.h"
#include "platform/net.h"

namespace kelo::testing {

inline std::uint16_t free_loopback_port_number() {
  auto listener = platform::LoopbackListener::bind_any_port();
  if (!listener) throw std::runtime_error(listener.error());
  return *listener->local_port();
}

// A 400 Hz square wave at 0.4: sound to any recogniser, the same every time.
inline std::vector<float> loud_samples(std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = (i % 40 < 20) ? 0.4f : -0.4f;
  return samples;
}

// The header (rate, byte count: the samples' unless announced otherwise) and the samples, as one
// byte stream.
inline std::string request_stream(std::int32_t rate, const std::vector<float>& samples,
                                  std::optional<std::int32_t> announced = std::nullopt) {
  const std::int32_t byte_count = announced.value_or(static_cast<std::int32_t>(samples.size() * 4));
  std::string out(8 + samples.size() * 4, '\0');
  std::memcpy(out.data(), &rate, 4);
  std::memcpy(out.data() + 4, &byte_count, 4);
  if (!samples.empty()) std::memcpy(out.data() + 8, samples.data(), samples.size() * 4);
  return out;
}

class ServerClient {
 public:
  explicit ServerClient(std::uint16_t port) {
    auto opened = engines::ParakeetSocket::open(port);
    if (!opened) throw std::runtime_error(opened.error());
    socket_.emplace(std::move(*opened));
  }

  // `stream` as messages: the first `first` bytes, then pieces of `size` bytes.
  void send(const std::string& stream, std::size_t first = 65536, std::size_t size = 65536) {
    std::size_t at = 0;
    std::size_t n = std::min(first, stream.size());
    do {
      auto sent = socket_->send_binary(stream.data() + at, n);
      if (!sent) throw std::runtime_error(sent.error());
      at += n;
      n = std::min(size, stream.size() - at);
    } while (at < stream.size());
  }
  void send_text(const std::string& text) {
    auto sent = socket_->send_text(text);
    if (!sent) throw std::runtime_error(sent.error());
  }

  engines::ParakeetMessage next(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return socket_->read_message(
        [deadline] { return std::chrono::steady_clock::now() < deadline; });
  }

  // One request and its reply's raw text (empty when no text message came).
  std::string request(const std::string& stream, std::size_t first = 65536,
                      std::size_t size = 65536) {
    send(stream, first, size);
    const auto reply = next();
    return reply.kind == engines::ParakeetMessage::Kind::Text ? reply.text : std::string();
  }

  // "Done" and the closing handshake.
  void done() { socket_->close_session(std::chrono::seconds(5)); }

 private:
  std::optional<engines::ParakeetSocket> socket_;
};

inline std::string reply_text(const std::string& json) {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("text")) return "<not a result: " + json + ">";
  return parsed["text"].get<std::string>();
}

// A WebSocket client on a plain socket: the opening handshake, unfragmented binary frames, the
// server's messages read when the test chooses (a receive buffer as small as asked, so a client
// that does not read fills up at once), and a reset (RST) instead of any closing.
class RawWebSocketClient {
 public:
  explicit RawWebSocketClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "User-Agent: raw \"test\" client\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) head += c;
    if (head.find(" 101 ") == std::string::npos) throw std::runtime_error("no upgrade: " + head);
  }
  ~RawWebSocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWebSocketClient(const RawWebSocketClient&) = delete;
  RawWebSocketClient& operator=(const RawWebSocketClient&) = delete;

  // One binary message, masked with a zero key (which leaves the payload as it is).
  void send_binary(const std::string& payload) {
    std::string frame = "\x82";
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame.append(4, '\0');
    write_all(frame + payload);
  }

  // The next data message from the server (its fragments joined); control frames are skipped.
  std::string read_message() {
    std::string message;
    for (;;) {
      unsigned char head[2];
      read_all(head, 2);
      std::uint64_t size = head[1] & 0x7F;
      if (size >= 126) {
        unsigned char extended[8];
        const std::size_t n = size == 126 ? 2 : 8;
        read_all(extended, n);
        size = 0;
        for (std::size_t i = 0; i < n; ++i) size = (size << 8) | extended[i];
      }
      std::string payload(size, '\0');
      if (size > 0) read_all(payload.data(), size);
      if ((head[0] & 0x08) != 0) continue;  // ping, pong or close
      message += payload;
      if ((head[0] & 0x80) != 0) return message;
    }
  }

  // Ends both directions of the connection; a send or read waiting on another thread fails.
  void shut_down() { ::shutdown(fd_, SHUT_RDWR); }

  void reset() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void read_all(void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    std::size_t at = 0;
    while (at < size) {
      const ssize_t n = ::read(fd_, bytes + at, size - at);
      if (n <= 0) throw std::runtime_error("the server's message ended early");
      at += static_cast<std::size_t>(n);
    }
  }
  void write_all(const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
      // A connection ended under a waiting send fails it instead of raising SIGPIPE.
      const ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("write failed");
      at += static_cast<std::size_t>(n);
    }
  }
  int fd_ = -1;
};

}  // namespace kelo::testing
