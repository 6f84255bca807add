// One WebSocket connection to the Parakeet server on 127.0.0.1 (plain TCP, no TLS). Every wait is
// bounded: the TCP connect, the opening handshake, each write, and each read, which hands control
// back to the caller once per read time-out so it can check cancellation and its own deadline. The
// only file that sees the WebSocket library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::engines {

// The text of a request given up because its caller cancelled it.
inline constexpr std::string_view kParakeetCancelledText = "Parakeet request was cancelled";
// The longest message we take from the server: a reply is one transcript of a few KiB.
inline constexpr std::size_t kMaxParakeetReplyBytes = std::size_t{1} << 20;

struct ParakeetSocketLimits {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds handshake_timeout{1000};  // the whole opening handshake
  std::chrono::milliseconds read_timeout{250};
  std::chrono::milliseconds write_timeout{30000};
  // How often a wait with nothing arriving asks the caller whether to go on (at most the read
  // time-out); the caller is also asked each time something arrives. So a cancellation or the
  // caller's deadline ends a wait at once, whatever the peer sends meanwhile.
  std::chrono::milliseconds idle_check{50};
};

// What one read brought. Pings are answered inside the read and pongs ignored, so neither appears.
struct ParakeetMessage {
  enum class Kind {
    Text,        // `text` is the message
    Binary,      // a binary (or other data) message
    Closed,      // the server closed; the close handshake was answered; `text` describes the close
    Idle,        // the caller stopped waiting (read time-out); the connection is unusable now
    PingFailed,  // the pong could not be sent; `text` is the error
    Failed,      // any other read error; `text` is the error
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class ParakeetSocket {
 public:
  // One attempt: the TCP connect and the opening handshake for "ws://127.0.0.1:{port}", the
  // handshake within its limit as a whole. `cancelled` (may be empty) is asked while either waits.
  // Errors: "TCP connect failed: {}", "WebSocket handshake failed: {}" or "Parakeet request was
  // cancelled".
  static util::Result<ParakeetSocket> open(std::uint16_t port,
                                           const ParakeetSocketLimits& limits = {},
                                           const std::function<bool()>& cancelled = {});

  ParakeetSocket(ParakeetSocket&&) noexcept;
  ParakeetSocket& operator=(ParakeetSocket&&) noexcept;
  ParakeetSocket(const ParakeetSocket&) = delete;
  ParakeetSocket& operator=(const ParakeetSocket&) = delete;
  ~ParakeetSocket();  // closes the TCP socket, without a close handshake

  // One message each, written and flushed within the write time-out (the message as a whole);
  // the error is the socket's. `cancelled` (may be empty) is asked before the message and on every
  // wake-up while the peer takes no more; a yes ends the send with "Parakeet request was
  // cancelled". A send given up part-way leaves the connection unusable.
  util::Status send_binary(const void* data, std::size_t size,
                           const std::function<bool()>& cancelled = {});
  util::Status send_text(std::string_view text, const std::function<bool()>& cancelled = {});

  // Reads one message. `keep_waiting` is asked each time the read wakes up (something arrived, or
  // an idle check passed with nothing); when it answers false the read ends as Idle. Without it the
  // read ends as Idle after the read time-out of silence.
  ParakeetMessage read_message(const std::function<bool()>& keep_waiting);

  // The end of a session: the text message "Done", then up to `wait` for the server's close frame,
  // which is answered; `wait` bounds the whole of it, writes included. Reports nothing; the
  // caller closes the TCP socket afterwards.
  void close_session(std::chrono::milliseconds wait);

  // Closes the TCP socket at once (no close handshake).
  void close() noexcept;
  bool is_open() const noexcept;

 private:
  struct Impl;
  explicit ParakeetSocket(std::unique_ptr<Impl> impl);
  util::Status send(bool binary, const void* data, std::size_t size,
                    const std::function<bool()>& cancelled);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::engines
