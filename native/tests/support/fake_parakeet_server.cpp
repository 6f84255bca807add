// A stand-in for the sherpa-onnx offline WebSocket server: it speaks the same protocol on the port
// of its "--port=N" argument (header of two little-endian 32-bit values, float32 sample messages,
// one text reply per request, "Done" then a close frame from the server) and checks what the client
// sends. Flags in "<program>.flags" beside the program (one per line) come first, then the command
// line; unknown arguments (the server's own options) are ignored:
//   --out TEXT / --err TEXT     a line on stdout / stderr at start
//   --exit N                    exit at start with code N (after the lines)
//   --late-err MS TEXT          a line on stderr MS after start, from a process the server leaves
//                               behind holding its output (a line that outlives the server's exit)
//   --start-delay MS            wait before listening (a slow model load)
//   --listen-delay MS           take the port at once ("Bound to: N" on stderr) but listen only MS
//                               later: connections are refused meanwhile, and nobody else can take
//                               the port
//   --refuse                    never listen (connections are refused)
//   --no-handshake              accept TCP connections but never answer the opening handshake
//   --text TEXT                 reply {"text": TEXT} (default "fake parakeet text")
//   --utterance-text TEXT       (repeatable) one answer per utterance, in order: a request whose
//                               samples agree with the previous request's over their common length
//                               (a live preview and the utterance it grows into) gets the previous
//                               answer, any other takes the next TEXT (--text once all are used);
//                               the --plain-replies requests (a readiness warm-up) do not count
//   --raw-reply TEXT            reply TEXT as it is (not JSON)
//   --reply-bytes N             reply a text message of N letters (longer than a command line
//   holds)
//   --binary-reply              reply with a binary message
//   --close-instead CODE        answer a request with a close frame of that code (reason "busy")
//   --reply-delay MS            wait before every reply; --first-reply-delay MS only the first
//   --ping-before-reply         send a ping and wait for its pong before replying
//   --ping-then-reset           answer a request with a ping, then reset the connection (RST), so
//                               a client that reads the ping after the reset cannot send its pong
//   --plain-replies N           the first N requests get the normal reply whatever the flags above
//   --crash-after N             exit with code 3 right after the N-th request arrived
//   --never-close               do not close after "Done"
//   --ping-flood                answer a request with a ping every 20 ms, never a reply
//   --ping-flood-fast           answer a request with pings back to back, never a reply, and read
//                               nothing more, so the client's pongs fill the line
//   --reply-then-ping-flood     reply, then ping back to back and read nothing more (not even
//                               "Done")
//   --never-read                take the opening handshake, then read nothing (connections after
//                               the --plain-replies requests)
//   --slow-read                 take the opening handshake, then read 8 KiB a second, 512 bytes at
//                               a time (connections after the --plain-replies requests)
//   --fragment-flood            answer with a text message that never ends: a fragment every 20 ms
//   --trickle                   answer with a text frame of 4096 bytes sent one byte every 20 ms
//   --slow-handshake            answer the opening handshake with a correct 101 reply sent one byte
//                               every 100 ms (connections after the --plain-replies requests)
//   --record PATH               append what each connection did: "start", "request rate=.. bytes=..
//                               messages=.. samples=.. first=a,b,.. ok=1|0", "done",
//                               "client-closed", "reset", "too-long bytes=.."
//   --launches PATH             append "pid=N" and the command line's arguments, one line per start
// Like the real server it honours "--max-utterance-length=SECONDS" (default 300): a request whose
// header announces more closes the connection with code 1009 (message too big).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Options {
  int port = 0;
  bool refuse = false;
  bool no_handshake = false;
  std::string text = "fake parakeet text";
  std::string raw_reply;
  bool raw = false;
  bool binary_reply = false;
  int close_code = 0;
  int reply_delay_ms = 0;
  int first_reply_delay_ms = -1;
  bool ping_before_reply = false;
  bool ping_then_reset = false;
  int crash_after = 0;
  int plain_replies = 0;
  bool never_close = false;
  std::size_t reply_bytes = 0;
  bool ping_flood = false;
  bool ping_flood_fast = false;
  bool reply_then_ping_flood = false;
  bool never_read = false;
  bool slow_read = false;
  bool fragment_flood = false;
  bool trickle = false;
  bool slow_handshake = false;
  std::string record;
  std::vector<std::string> utterance_texts;
  std::uint64_t max_utterance_secs = 300;
};

Options options;
std::mutex record_mutex;
int requests_seen = 0;
// The answer per utterance: the samples of the last counted request and the texts handed out.
std::mutex utterance_mutex;
std::vector<float> last_utterance_samples;
std::size_t utterances_answered = 0;
std::string utterance_answer;

void record(const std::string& line) {
  if (options.record.empty()) return;
  std::lock_guard lock(record_mutex);
  std::ofstream(options.record, std::ios::app) << line << "\n";
}

void write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string format_float(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// One request as it arrived.
struct Request {
  std::uint32_t rate = 0;
  std::uint32_t bytes = 0;
  std::uint64_t received = 0;
  std::vector<std::size_t> messages;
  std::vector<float> first;
  std::vector<float> samples;
  bool well_formed = true;

  std::string summary() const {
    std::string line =
        "request rate=" + std::to_string(rate) + " bytes=" + std::to_string(bytes) + " messages=";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      line += (i ? "," : "") + std::to_string(messages[i]);
    }
    line += " samples=" + std::to_string(received / 4) + " first=";
    for (std::size_t i = 0; i < first.size(); ++i) line += (i ? "," : "") + format_float(first[i]);
    // Every message but the last carries 16384 samples, none is empty, the total matches.
    bool ok = well_formed && rate == 16000 && received == bytes && !messages.empty();
    for (std::size_t i = 0; ok && i < messages.size(); ++i) {
      if (messages[i] == 0 || messages[i] % 4 != 0 || messages[i] > 65536) ok = false;
      if (i + 1 < messages.size() && messages[i] != 65536) ok = false;
    }
    return line + " ok=" + (ok ? "1" : "0");
  }
};

// The text for a request: --text, or its utterance's answer.
std::string answer_for(const std::vector<float>& samples, bool plain) {
  if (options.utterance_texts.empty() || plain) return options.text;
  std::lock_guard lock(utterance_mutex);
  const std::size_t common = std::min(samples.size(), last_utterance_samples.size());
  const bool same_utterance =
      utterances_answered > 0 && common > 0 &&
      std::memcmp(samples.data(), last_utterance_samples.data(), common * sizeof(float)) == 0;
  if (!same_utterance) {
    utterance_answer = utterances_answered < options.utterance_texts.size()
                           ? options.utterance_texts[utterances_answered]
                           : options.text;
    ++utterances_answered;
  }
  last_utterance_samples = samples;
  return utterance_answer;
}

// Pings back to back with the largest payload a ping may carry, never reading: the client's pongs
// pile up until its writes find no room. Ends (by throwing) when the client goes away.
[[noreturn]] void flood_pings(websocket::stream<tcp::socket>& ws) {
  websocket::ping_data payload;
  payload.assign(websocket::ping_data::static_capacity, 'p');
  for (;;) ws.ping(payload);
}

void reply(websocket::stream<tcp::socket>& ws, const std::vector<float>& samples) {
  const int delay = requests_seen == 1 && options.first_reply_delay_ms >= 0
                        ? options.first_reply_delay_ms
                        : options.reply_delay_ms;
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const bool plain = requests_seen <= options.plain_replies;
  if (options.ping_before_reply) {
    ws.ping(websocket::ping_data("are you there"));
  }
  if (options.ping_then_reset && !plain) {
    ws.ping(websocket::ping_data("are you there"));
    // A zero linger makes the close send a reset instead of a FIN.
    ws.next_layer().set_option(asio::socket_base::linger(true, 0));
    ws.next_layer().close();
    record("reset");
    return;
  }
  // Peers that keep the line busy without ever answering; each runs until the client goes away.
  constexpr auto kBeat = std::chrono::milliseconds(20);
  if (options.ping_flood && !plain) {
    for (;;) {
      ws.ping(websocket::ping_data("flood"));
      std::this_thread::sleep_for(kBeat);
    }
  }
  if (options.ping_flood_fast && !plain) flood_pings(ws);
  if (options.fragment_flood && !plain) {
    ws.text(true);
    for (;;) {
      ws.write_some(false, asio::buffer(std::string("fragment ")));
      std::this_thread::sleep_for(kBeat);
    }
  }
  if (options.trickle && !plain) {
    // An unmasked text frame announcing 4096 bytes (FIN, opcode 1, 16-bit length).
    const unsigned char head[] = {0x81, 126, 0x10, 0x00};
    asio::write(ws.next_layer(), asio::buffer(head));
    for (int i = 0; i < 4096; ++i) {
      asio::write(ws.next_layer(), asio::buffer("x", 1));
      std::this_thread::sleep_for(kBeat);
    }
    return;
  }
  if (options.close_code != 0 && !plain) {
    websocket::close_reason reason("busy");
    reason.code = static_cast<std::uint16_t>(options.close_code);
    ws.close(reason);
    return;
  }
  if (options.binary_reply && !plain) {
    ws.binary(true);
    ws.write(asio::buffer(std::string("\x01\x02")));
    return;
  }
  ws.text(true);
  if (options.reply_bytes > 0 && !plain) {
    ws.write(asio::buffer(std::string(options.reply_bytes, 'w')));
  } else if (options.raw && !plain) {
    ws.write(asio::buffer(options.raw_reply));
  } else {
    std::string escaped;
    for (char c : answer_for(samples, plain)) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    ws.write(asio::buffer("{\"text\": \"" + escaped + "\", \"tokens\": []}"));
  }
  if (options.reply_then_ping_flood && !plain) flood_pings(ws);
}

// Reads the upgrade request and sends a correct 101 reply one byte every 100 ms; then stays silent.
void drip_handshake(tcp::socket& socket) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  beast::http::read(socket, buffer, request);
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, request[beast::http::field::sec_websocket_key]);
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(accept.data(), accept.size()) + "\r\n\r\n";
  record("slow-handshake");
  for (const char c : reply) {
    asio::write(socket, asio::buffer(&c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (;;) ::pause();
}

void serve(tcp::socket socket) {
  if (options.no_handshake) {
    for (;;) ::pause();
  }
  if (options.slow_handshake && requests_seen >= options.plain_replies) {
    try {
      drip_handshake(socket);
    } catch (const std::exception& e) {
      record(std::string("error ") + e.what());
    }
    return;
  }
  try {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(8 * 1024 * 1024);
    ws.accept();
    record("start");
    if (options.never_read && requests_seen >= options.plain_replies) {
      record("never-read");
      for (;;) ::pause();
    }
    if (options.slow_read && requests_seen >= options.plain_replies) {
      record("slow-read");
      // A small receive buffer, so the client's sends wait for this pace almost at once.
      const int small = 4096;
      ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      char piece[512];
      for (;;) {
        beast::error_code ec;
        ws.next_layer().read_some(asio::buffer(piece), ec);
        if (ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(62));
      }
    }
    std::optional<Request> request;
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const std::string data = beast::buffers_to_string(buffer.data());
      if (ws.got_text()) {
        if (data == "Done") {
          record("done");
          if (options.never_close) {
            for (;;) ::pause();
          }
          ws.close(websocket::close_reason(websocket::close_code::normal, "Done"));
          record("client-closed");
          return;
        }
        record("text " + data);
        continue;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      if (!request) {
        request.emplace();
        if (data.size() != 8) {
          request->well_formed = false;
        } else {
          request->rate = le32(bytes);
          request->bytes = le32(bytes + 4);
          if (request->bytes > options.max_utterance_secs * request->rate * 4) {
            record("too-long bytes=" + std::to_string(request->bytes));
            websocket::close_reason reason("Payload is too large!");
            reason.code = websocket::close_code::too_big;
            ws.close(reason);
            return;
          }
        }
        if (request->bytes != 0 || !request->well_formed) continue;
      } else {
        request->messages.push_back(data.size());
        for (std::size_t i = 0; i + 4 <= data.size() && request->first.size() < 8; i += 4) {
          const std::uint32_t bits = le32(bytes + i);
          float value;
          std::memcpy(&value, &bits, 4);
          request->first.push_back(value);
        }
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
          float value;
          std::memcpy(&value, bytes + i, 4);
          request->samples.push_back(value);
        }
        request->received += data.size();
        if (request->received < request->bytes) continue;
      }
      record(request->summary());
      const std::vector<float> samples = std::move(request->samples);
      request.reset();
      const int seen = ++requests_seen;
      if (options.crash_after > 0 && seen >= options.crash_after) std::_Exit(3);
      reply(ws, samples);
      if ((options.close_code != 0 || options.ping_then_reset) && seen > options.plain_replies) {
        return;
      }
    }
  } catch (const beast::system_error& e) {
    if (e.code() == websocket::error::closed) {
      record("client-closed");
    } else {
      record(std::string("error ") + e.code().message());
    }
  } catch (const std::exception& e) {
    record(std::string("error ") + e.what());
  }
}

std::vector<std::string> flags_file_args(const char* argv0) {
  std::vector<std::string> args;
  std::ifstream in(std::string(argv0) + ".flags");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) args.push_back(line);
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = flags_file_args(argv[0]);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int start_delay = 0;
  int listen_delay = 0;
  std::string launches;
  auto value = [&](std::size_t& i) { return i + 1 < args.size() ? args[++i] : std::string(); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag.rfind("--port=", 0) == 0) {
      options.port = std::atoi(flag.c_str() + 7);
    } else if (flag.rfind("--max-utterance-length=", 0) == 0) {
      options.max_utterance_secs = std::strtoull(flag.c_str() + 23, nullptr, 10);
    } else if (flag == "--launches") {
      launches = value(i);
    } else if (flag == "--out") {
      write_line(STDOUT_FILENO, value(i));
    } else if (flag == "--err") {
      write_line(STDERR_FILENO, value(i));
    } else if (flag == "--late-err") {
      const int delay = std::atoi(value(i).c_str());
      const std::string text = value(i);
      if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        write_line(STDERR_FILENO, text);
        ::_exit(0);
      }
    } else if (flag == "--exit") {
      return std::atoi(value(i).c_str());
    } else if (flag == "--start-delay") {
      start_delay = std::atoi(value(i).c_str());
    } else if (flag == "--listen-delay") {
      listen_delay = std::atoi(value(i).c_str());
    } else if (flag == "--refuse") {
      options.refuse = true;
    } else if (flag == "--no-handshake") {
      options.no_handshake = true;
    } else if (flag == "--text") {
      options.text = value(i);
    } else if (flag == "--utterance-text") {
      options.utterance_texts.push_back(value(i));
    } else if (flag == "--raw-reply") {
      options.raw = true;
      options.raw_reply = value(i);
    } else if (flag == "--reply-bytes") {
      options.reply_bytes = static_cast<std::size_t>(std::atoll(value(i).c_str()));
    } else if (flag == "--binary-reply") {
      options.binary_reply = true;
    } else if (flag == "--close-instead") {
      options.close_code = std::atoi(value(i).c_str());
    } else if (flag == "--reply-delay") {
      options.reply_delay_ms = std::atoi(value(i).c_str());
    } else if (flag == "--first-reply-delay") {
      options.first_reply_delay_ms = std::atoi(value(i).c_str());
    } else if (flag == "--ping-before-reply") {
      options.ping_before_reply = true;
    } else if (flag == "--ping-then-reset") {
      options.ping_then_reset = true;
    } else if (flag == "--plain-replies") {
      options.plain_replies = std::atoi(value(i).c_str());
    } else if (flag == "--crash-after") {
      options.crash_after = std::atoi(value(i).c_str());
    } else if (flag == "--never-close") {
      options.never_close = true;
    } else if (flag == "--ping-flood") {
      options.ping_flood = true;
    } else if (flag == "--ping-flood-fast") {
      options.ping_flood_fast = true;
    } else if (flag == "--reply-then-ping-flood") {
      options.reply_then_ping_flood = true;
    } else if (flag == "--never-read") {
      options.never_read = true;
    } else if (flag == "--slow-read") {
      options.slow_read = true;
    } else if (flag == "--fragment-flood") {
      options.fragment_flood = true;
    } else if (flag == "--trickle") {
      options.trickle = true;
    } else if (flag == "--slow-handshake") {
      options.slow_handshake = true;
    } else if (flag == "--record") {
      options.record = value(i);
    }
  }
  if (!launches.empty()) {
    std::string line = "pid=" + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    std::ofstream(launches, std::ios::app) << line << "\n";
  }
  if (start_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(start_delay));
  if (options.refuse || options.port == 0) {
    for (;;) ::pause();
  }
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(options.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    if (listen_delay > 0) {
      write_line(STDERR_FILENO, "Bound to: " + std::to_string(options.port));
      std::this_thread::sleep_for(std::chrono::milliseconds(listen_delay));
    }
    acceptor.listen();
    write_line(STDERR_FILENO,
               "offline-websocket-server.cc:main:97 Listening on: " + std::to_string(options.port));
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread(serve, std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    write_line(STDERR_FILENO, std::string("fake parakeet server: ") + e.what());
    return 4;
  }
}
