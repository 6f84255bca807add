/*
 * Sends audio to the local Parakeet server and turns its answer into text. A streaming request
 * opens a socket if the run has none, sends a header and the sample chunks, waits for one message
 * and parses it. A text reply keeps the socket for the next request; any failure after opening
 * drops it. Replies are matched to requests only by order, so a connection can carry one request
 * at a time. The warm-up takes the same steps on a socket of its own. One cancellation callback is
 * passed through connecting, sending and waiting, so each stage can end early.
 */
#include "engines/parakeet/parakeet_client.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/utf8.h"

namespace kelo::engines {
namespace {

using Clock = std::chrono::steady_clock;

// Finds the string member "text" of a top-level JSON object without building the document (no
// recursion, so a deeply nested reply costs nothing but the scan). The last "text" member counts.
class ReplyTextFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> text() const {
    return top_is_object_ ? text_ : std::optional<std::string>();
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    // Depth 1 is the inside of the outermost object, so in {"a":{"text":"x"},"text":"y"} only "y"
    // is taken.
    if (depth_ == 1 && expecting_text_) text_ = s;
    expecting_text_ = false;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool key(string_t& k) override {
    expecting_text_ = depth_ == 1 && k == "text";
    // An earlier value is forgotten as soon as the key repeats, so {"text":"a","text":5} ends with
    // no text at all.
    if (expecting_text_) text_.reset();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    expecting_text_ = false;
    return true;
  }
  bool open() {
    // An object or array in place of the string leaves the text unset: {"text":["a"]} gives none.
    expecting_text_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool top_is_object_ = false;
  bool expecting_text_ = false;
  std::optional<std::string> text_;
};

}  // namespace

std::array<unsigned char, 8> parakeet_audio_header(std::uint64_t samples) {
  const auto rate = static_cast<std::uint32_t>(kParakeetSampleRate);
  // The cast keeps only 32 bits, so the caller must have checked the sample limit: 536870911
  // samples give 2147483644 bytes, just within a signed 32-bit field.
  const auto bytes = static_cast<std::uint32_t>(samples * 4);
  std::array<unsigned char, 8> header{};
  for (int i = 0; i < 4; ++i) {
    // Shifting fixes the byte order whatever the host uses. The rate 16000 is 0x3E80 and goes out
    // as 80 3E 00 00; 16384 samples are 65536 bytes and go out as 00 00 01 00.
    header[i] = static_cast<unsigned char>(rate >> (8 * i));
    header[4 + i] = static_cast<unsigned char>(bytes >> (8 * i));
  }
  return header;
}

void append_parakeet_sample(std::string& out, float sample) {
  // The float's bit pattern is sent unchanged, lowest byte first: 1.0 is 0x3F800000 and becomes 00
  // 00 80 3F.
  const auto bits = std::bit_cast<std::uint32_t>(sample);
  const char bytes[4] = {static_cast<char>(bits), static_cast<char>(bits >> 8),
                         static_cast<char>(bits >> 16), static_cast<char>(bits >> 24)};
  out.append(bytes, 4);
}

std::chrono::seconds parakeet_preview_reply_timeout(std::uint64_t samples,
                                                    const ParakeetClientLimits& limits) {
  // Whole division by 32000 samples counts full 2-second steps. With the default limits 320000
  // samples (20 s) wait 30 + 10 = 40 s, and from 960000 samples on the wait stays at 60 s.
  const std::uint64_t extra = std::min(samples / 32000, limits.preview_reply_extra_cap_secs);
  return limits.preview_reply_base + std::chrono::seconds(extra);
}

bool is_current_session(const EngineState& state, std::uint64_t session) {
  return !state.current_session_generation || state.current_session_generation() == session;
}

bool is_request_cancelled(const ParakeetConnection& connection) {
  // The flag is tested first, as it needs no access to the application state. A connection without
  // an app handle counts as cancelled.
  if (connection.stop && connection.stop->load()) return true;
  const auto state = connection.app ? connection.app->try_state<EngineState>() : nullptr;
  return !state || !is_current_session(*state, connection.session);
}

util::Result<ParakeetSocket> open_parakeet_socket(std::uint16_t port,
                                                  const ParakeetClientLimits& limits,
                                                  const std::function<bool()>& cancelled) {
  const auto start = Clock::now();
  for (;;) {
    if (cancelled && cancelled()) return util::fail(std::string(kParakeetCancelledText));
    auto socket = ParakeetSocket::open(port, limits.socket, cancelled);
    if (socket) return socket;
    // An attempt broken off by the cancellation also comes back as a failed open. Asking again
    // here reports it as cancelled and not as a connection error.
    if (cancelled && cancelled()) return util::fail(std::string(kParakeetCancelledText));
    // The window is tested only after a failed attempt, so at least one attempt is made even with
    // a window of zero, and the last one may end after the window has passed.
    if (Clock::now() - start >= limits.connect_window) {
      return util::fail("Failed to connect to Parakeet WebSocket on port " + std::to_string(port) +
                        ": " + socket.error());
    }
    std::this_thread::sleep_for(limits.connect_pause);
  }
}

util::Error parakeet_send_failure(std::string_view what, const std::string& error) {
  // The cancellation text goes through without a prefix, so callers can still recognise it by
  // comparing the whole string.
  if (error == kParakeetCancelledText) return util::fail(error);
  return util::fail(std::string(what) + error);
}

util::Status send_parakeet_audio(ParakeetSocket& socket, std::span<const float> samples,
                                 const std::function<bool()>& cancelled) {
  // Both limits are checked before the first byte goes out, so a refused request never leaves the
  // server with a header and no audio.
  if (samples.empty()) return util::fail("Cannot send an empty Parakeet preview request");
  if (samples.size() > kParakeetMaxSamples) {
    return util::fail("Parakeet preview request is too large");
  }
  const auto header = parakeet_audio_header(samples.size());
  if (auto sent = socket.send_binary(header.data(), header.size(), cancelled); !sent) {
    return parakeet_send_failure("Failed to send Parakeet audio header: ", sent.error());
  }
  std::string chunk;
  chunk.reserve(kParakeetSamplesPerMessage * 4);
  // The last message carries the remainder: 40000 samples go out as 16384, 16384 and 7232. The
  // header has already announced the total, so a loop that stops early leaves the request
  // incomplete and the connection unfit for another one.
  for (std::size_t offset = 0; offset < samples.size(); offset += kParakeetSamplesPerMessage) {
    const std::size_t count = std::min(kParakeetSamplesPerMessage, samples.size() - offset);
    chunk.clear();
    for (const float sample : samples.subspan(offset, count)) {
      // The finite test has to come before the clamp, because clamp returns NaN unchanged. It also
      // turns infinities into silence instead of full-scale peaks.
      append_parakeet_sample(chunk, std::isfinite(sample) ? std::clamp(sample, -1.0F, 1.0F) : 0.0F);
    }
    if (auto sent = socket.send_binary(chunk.data(), chunk.size(), cancelled); !sent) {
      return parakeet_send_failure("Failed to send Parakeet audio chunk: ", sent.error());
    }
  }
  return {};
}

bool contains_cyrillic(std::string_view text) {
  bool found = false;
  util::for_each_code_point(text, [&](char32_t cp) {
    if (cp >= 0x0400 && cp <= 0x04FF) found = true;
  });
  return found;
}

std::string replace_unk_token(std::string_view text, std::string_view replacement) {
  constexpr std::string_view kToken = "<unk>";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(kToken); at != std::string_view::npos; at = text.find(kToken, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    // The search goes on behind the token in the source text, so the replacement itself is never
    // searched.
    from = at + kToken.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string parse_parakeet_reply(std::string_view reply) {
  ReplyTextFinder finder;
  // The raw reply is the starting value, so invalid JSON, a JSON value that is not an object, and
  // an object without a string "text" all fall back to the reply as received.
  std::string result(reply);
  if (nlohmann::json::sax_parse(reply.begin(), reply.end(), &finder) && finder.text()) {
    result = std::string(util::trim_unicode_white_space(*finder.text()));
  }
  return replace_unk_token(result, contains_cyrillic(result) ? "\xD1\x91" : "");
}

void close_parakeet_socket(ParakeetSocket& socket, std::chrono::milliseconds wait) {
  socket.close_session(wait);
}

void close_parakeet_connection(ParakeetConnection& connection, const ParakeetClientLimits& limits) {
  std::optional<ParakeetSocket> socket = std::move(connection.socket);
  // Moving from an optional leaves it engaged with a moved-from socket. The reset makes the run
  // read as unconnected, so the next request opens a new one.
  connection.socket.reset();
  if (!socket) return;
  close_parakeet_socket(*socket, limits.close_wait);
  socket->close();
}

ParakeetReplyWait await_parakeet_reply(ParakeetSocket& socket, Clock::time_point deadline,
                                       const std::function<bool()>& cancelled) {
  using Kind = ParakeetReplyWait::Kind;
  // Remembers why the wait was given up, since the socket reports both a passed deadline and a
  // cancellation only as Idle.
  std::optional<Kind> gave_up;
  const std::function<bool()> keep_waiting = [&] {
    // The deadline is tested first, so when both apply the result is TimedOut.
    if (Clock::now() >= deadline) {
      gave_up = Kind::TimedOut;
      return false;
    }
    if (cancelled && cancelled()) {
      gave_up = Kind::Cancelled;
      return false;
    }
    return true;
  };
  // Asked once before reading, so a request that is already cancelled does not take a reply that
  // happens to be waiting.
  if (cancelled && cancelled()) return {Kind::Cancelled, {}};
  const ParakeetMessage message = socket.read_message(keep_waiting);
  switch (message.kind) {
    case ParakeetMessage::Kind::Text:
      return {Kind::Reply, message.text};
    case ParakeetMessage::Kind::Binary:
      return {Kind::Unexpected, {}};
    case ParakeetMessage::Kind::Closed:
      return {Kind::Closed, message.text};
    case ParakeetMessage::Kind::Idle:
      // If the callback recorded no reason, an idle end counts as a time-out.
      return {gave_up.value_or(Kind::TimedOut), {}};
    case ParakeetMessage::Kind::PingFailed:
      return {Kind::PingFailed, message.text};
    case ParakeetMessage::Kind::Failed:
      break;
  }
  return {Kind::Failed, message.text};
}

util::Result<std::string> request_parakeet_preview(ParakeetConnection& connection,
                                                   std::span<const float> samples,
                                                   const ParakeetClientLimits& limits) {
  if (!connection.socket) {
    const auto state = connection.app ? connection.app->try_state<EngineState>() : nullptr;
    if (!state) return util::fail("Application state is unavailable");
    // The port is read at each opening, so after a dropped connection the run follows a server
    // that has come back on another port. Zero means that no port is known.
    const std::uint16_t port = state->parakeet_port.load();
    if (port == 0) return util::fail("Parakeet server port is unavailable");
    auto socket =
        open_parakeet_socket(port, limits, [&] { return is_request_cancelled(connection); });
    if (!socket) return util::fail(socket.error());
    connection.socket.emplace(std::move(*socket));
    // The count stops at its maximum and does not wrap to 0.
    if (connection.socket_connects != std::numeric_limits<std::uint64_t>::max()) {
      ++connection.socket_connects;
    }
  }
  // The socket must go after any failure: a late reply left on it would be taken as the answer to
  // the next request, and after a partial send the server would still expect the rest of the
  // audio.
  auto drop = [&](std::string error) -> util::Result<std::string> {
    connection.socket.reset();
    return util::fail(std::move(error));
  };
  if (auto sent = send_parakeet_audio(*connection.socket, samples,
                                      [&] { return is_request_cancelled(connection); });
      !sent) {
    return drop(sent.error());
  }
  // The clock starts only after the last chunk is sent, so a slow send does not shorten the time
  // for the reply.
  const auto deadline = Clock::now() + parakeet_preview_reply_timeout(samples.size(), limits);
  const auto wait = await_parakeet_reply(*connection.socket, deadline,
                                         [&] { return is_request_cancelled(connection); });
  using Kind = ParakeetReplyWait::Kind;
  switch (wait.kind) {
    case Kind::Reply:
      return parse_parakeet_reply(wait.text);
    case Kind::Cancelled:
      return drop(std::string(kParakeetCancelledText));
    case Kind::TimedOut:
      return drop("Parakeet preview timed out for " + std::to_string(samples.size()) + " samples");
    case Kind::PingFailed:
      return drop("Failed to answer Parakeet WebSocket ping: " + wait.text);
    case Kind::Closed:
      return drop("Parakeet server closed before returning a preview: " + wait.text);
    case Kind::Unexpected:
      return drop("Unexpected binary message from Parakeet preview server");
    case Kind::Failed:
      break;
  }
  return drop("Failed to read Parakeet preview response: " + wait.text);
}

WarmUpOutcome warm_up_parakeet_server(std::uint16_t port, const ParakeetClientLimits& limits,
                                      const std::function<bool()>& abort) {
  // One second is 16000 samples, which fit in a single message of 64000 bytes.
  const std::vector<float> silence(static_cast<std::size_t>(kParakeetSampleRate), 0.0F);
  auto socket = open_parakeet_socket(port, limits, abort);
  if (!socket) return {WarmUpOutcome::Kind::NotConnected, socket.error(), 0};
  // Timing starts after the connection is open, so the attempts spent waiting for the server to
  // listen do not count.
  const auto start = Clock::now();
  std::optional<std::string> failure;
  // A wait given up part-way through a message leaves nothing to close politely.
  bool interrupted = false;
  if (auto sent = send_parakeet_audio(*socket, silence, abort); !sent) {
    failure = sent.error();
  } else {
    const auto wait = await_parakeet_reply(*socket, Clock::now() + limits.warm_up_reply, abort);
    const std::string count = std::to_string(silence.size());
    using Kind = ParakeetReplyWait::Kind;
    switch (wait.kind) {
      case Kind::Reply:
        // The text is not examined; any text message shows that the server can process audio.
        break;
      case Kind::Cancelled:
        failure = std::string(kParakeetCancelledText);
        interrupted = true;
        break;
      case Kind::TimedOut:
        failure = "Parakeet preview timed out for " + count + " samples";
        interrupted = true;
        break;
      case Kind::PingFailed:
        failure = "Failed to answer Parakeet WebSocket ping: " + wait.text;
        break;
      case Kind::Closed:
        failure = "Parakeet server closed before returning a preview: " + wait.text;
        break;
      case Kind::Unexpected:
        failure = "Unexpected binary message from Parakeet preview server";
        break;
      case Kind::Failed:
        failure = "Failed to read Parakeet preview response: " + wait.text;
        break;
    }
  }
  // The failure is kept until here, so the socket is closed on each path before the outcome is
  // returned.
  if (!interrupted) close_parakeet_socket(*socket, limits.close_wait);
  socket->close();
  if (failure) return {WarmUpOutcome::Kind::Failed, *failure, 0};
  // Measured after the close, so the reported time includes the wait for the server's close frame
  // as well as the reply.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return {WarmUpOutcome::Kind::Ready, {}, static_cast<std::uint64_t>(elapsed.count())};
}

}  // namespace kelo::engines
