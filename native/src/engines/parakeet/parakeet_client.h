// The client side of the Parakeet server's WebSocket protocol: an 8-byte audio header (sample rate
// 16000 and the payload byte count, little-endian 32-bit), the samples as little-endian 32-bit
// floats in binary messages of at most 16384 samples, one text reply (JSON with "text", or plain
// text), and "Done" plus the closing handshake at the end of a session. A streaming run keeps one
// connection across its requests; the server start proves a server with one second of silence.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "engines/parakeet/parakeet_socket.h"
#include "engines/support/engine_state.h"
#include "util/result.h"

namespace kelo::engines {

inline constexpr std::int32_t kParakeetSampleRate = 16000;
inline constexpr std::size_t kParakeetSamplesPerMessage = 16384;
// The byte count (samples x 4) must fit the header's signed 32-bit field.
inline constexpr std::uint64_t kParakeetMaxSamples = 536870911;

struct ParakeetClientLimits {
  ParakeetSocketLimits socket;
  // Connection attempts go on, `connect_pause` apart, while less than `connect_window` has passed.
  std::chrono::milliseconds connect_window{3000};
  std::chrono::milliseconds connect_pause{50};
  // How long the end of a session waits for the server's close frame.
  std::chrono::milliseconds close_wait{1000};
  // Reply deadline of a streaming request: base + 1 s per 2 s of audio, the extra at most the cap.
  std::chrono::seconds preview_reply_base{30};
  std::uint64_t preview_reply_extra_cap_secs = 30;
  std::chrono::seconds warm_up_reply{30};
};

// The header of a request of `samples` samples (at most kParakeetMaxSamples).
std::array<unsigned char, 8> parakeet_audio_header(std::uint64_t samples);
// The little-endian bytes of one sample on the wire.
void append_parakeet_sample(std::string& out, float sample);
// base + min(samples / 32000, cap) seconds.
std::chrono::seconds parakeet_preview_reply_timeout(std::uint64_t samples,
                                                    const ParakeetClientLimits& limits = {});

// True while the dictation `session` is the current one (always, when no pipeline is wired).
bool is_current_session(const EngineState& state, std::uint64_t session);

// The client record of one live streaming run; used from one thread only.
struct ParakeetConnection {
  std::optional<ParakeetSocket> socket;  // absent before the first request and after a failure
  core::AppHandle* app = nullptr;
  std::shared_ptr<std::atomic<bool>> stop;  // set by the session that owns the run
  std::string log_context;                  // "#session-" + the session generation
  std::uint64_t session = 0;
  std::uint64_t socket_connects = 0;  // saturating
  bool restart_used = false;
};

// Stop flag set, state unreachable, or the session generation moved on.
bool is_request_cancelled(const ParakeetConnection& connection);

// Connection attempts for up to the connect window; `cancelled` (may be empty) is asked before each
// attempt and after each pause. Errors: "Parakeet request was cancelled", or "Failed to connect to
// Parakeet WebSocket on port {port}: {last attempt's error}".
util::Result<ParakeetSocket> open_parakeet_socket(std::uint16_t port,
                                                  const ParakeetClientLimits& limits,
                                                  const std::function<bool()>& cancelled = {});

// One request over the run's connection (opened, or re-opened, when needed). The text after
// parse_parakeet_reply; on any failure the connection has been dropped without "Done".
util::Result<std::string> request_parakeet_preview(ParakeetConnection& connection,
                                                   std::span<const float> samples,
                                                   const ParakeetClientLimits& limits = {});

struct WarmUpOutcome {
  enum class Kind { NotConnected, Failed, Ready };
  Kind kind = Kind::NotConnected;
  std::string message;           // NotConnected, Failed
  std::uint64_t elapsed_ms = 0;  // Ready: from just before the audio until the session closed
};

// One second of silence over a fresh connection. `abort` (may be empty) ends the connection
// attempts and the reply wait early; the outcome is then NotConnected or Failed.
WarmUpOutcome warm_up_parakeet_server(std::uint16_t port, const ParakeetClientLimits& limits = {},
                                      const std::function<bool()>& abort = {});

// The header and the sample messages of one request. Non-finite samples go out as 0, the rest
// clamped to [-1, 1]. `cancelled` (may be empty) is asked before each message and while a message
// waits for the peer to take it; a cancelled send fails with "Parakeet request was cancelled".
util::Status send_parakeet_audio(ParakeetSocket& socket, std::span<const float> samples,
                                 const std::function<bool()>& cancelled = {});
// The error of a failed send: the socket's text after `what`, or the cancellation text alone.
util::Error parakeet_send_failure(std::string_view what, const std::string& error);

// The "text" member of a JSON object reply, trimmed; any other reply unchanged. "<unk>" then
// becomes "ё" in Cyrillic text and disappears elsewhere.
std::string parse_parakeet_reply(std::string_view reply);
// At least one character from U+0400 to U+04FF.
bool contains_cyrillic(std::string_view text);
// Every "<unk>", left to right without overlap, replaced.
std::string replace_unk_token(std::string_view text, std::string_view replacement);

// "Done", then up to the wait for the server's close frame (answered). Reports nothing.
void close_parakeet_socket(ParakeetSocket& socket,
                           std::chrono::milliseconds wait = std::chrono::seconds(1));
// Takes the run's socket out and ends its session; nothing when there is none.
void close_parakeet_connection(ParakeetConnection& connection,
                               const ParakeetClientLimits& limits = {});

// What the wait for a reply ended with; each caller words it in its own texts.
struct ParakeetReplyWait {
  enum class Kind { Reply, Cancelled, TimedOut, PingFailed, Closed, Unexpected, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Reply: the raw message; PingFailed, Closed, Failed: the detail
};
// Reads until a text message, a failure, `cancelled` (may be empty; asked before every read and
// once per read time-out) or the deadline.
ParakeetReplyWait await_parakeet_reply(ParakeetSocket& socket,
                                       std::chrono::steady_clock::time_point deadline,
                                       const std::function<bool()>& cancelled = {});

}  // namespace kelo::engines
