// The WebSocket client against the fake sherpa-onnx-like server (a real process on a loopback port)
// and against peers that misbehave: refused connections, a listener that never answers the
// handshake, close frames, binary replies, pings, silence.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "engines/parakeet/parakeet_client.h"
#include "parakeet_fixture.h"
#include "platform/net.h"

namespace {
using namespace kelo;
using kelo::testing::FakeParakeetServer;
using kelo::testing::ParakeetEngineTest;
using Clock = std::chrono::steady_clock;

// Fields not set here keep their defaults, among them the base of the preview reply timeout; a
// test that needs a quick timeout sets that one itself.
engines::ParakeetClientLimits fast_limits() {
  engines::ParakeetClientLimits limits;
  limits.connect_window = std::chrono::milliseconds(300);
  // Room for the server's close to come back on a loaded machine: the record wants "client-closed".
  limits.close_wait = std::chrono::seconds(2);
  return limits;
}

// True while a TCP connection to 127.0.0.1:`port` is established, from the kernel's table.
bool connected_to(std::uint16_t port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  // If the table cannot be opened, no line is read and the answer is false, the same as for no
  // connection.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    // Matching the peer column finds the client's end of the connection; the server's end has the
    // port in its local column. State "01" is an established connection.
    if (peer == remote && state == "01") return true;
  }
  return false;
}

// For a cancellation check against a "--ping-then-reset" server that records into `record`. The
// client asks it while it waits (for the handshake, for the reply); once the server has the
// request, it waits there until the server's reset has arrived, so the client reads the ping only
// afterwards and its pong cannot be sent (a fast client could otherwise answer before the reset).
void wait_for_reset(std::uint16_t port, const std::filesystem::path& record) {
  // Until the server has recorded a request this returns at once, since the client must be free to
  // finish the handshake and send the audio first.
  const auto lines = kelo::testing::read_lines(record);
  const bool requested = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("request ", 0) == 0;
  });
  // Later calls find the connection gone and skip the wait. If the reset does not come in time,
  // the EXPECT records it and the client still goes on.
  if (requested && connected_to(port)) {
    EXPECT_TRUE(kelo::testing::eventually([&] { return !connected_to(port); }));
  }
}

TEST(ParakeetWire, HeaderRepliesAndUnkTokens) {
  // Two little-endian 32-bit numbers: the sample rate 16000 is 0x3E80, stored as 80 3E 00 00, and
  // the audio's size, 16000 samples of 4 bytes = 64000 = 0xFA00, stored as 00 FA 00 00.
  const auto header = engines::parakeet_audio_header(16000);
  EXPECT_EQ(std::vector<unsigned char>(header.begin(), header.end()),
            (std::vector<unsigned char>{0x80, 0x3E, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00}));
  // At 16000 samples a second these are 20 s and 62.5 s of audio. They get 40 s and 60 s, so the
  // timeout does not grow in step with the audio.
  EXPECT_EQ(engines::parakeet_preview_reply_timeout(320000), std::chrono::seconds(40));
  EXPECT_EQ(engines::parakeet_preview_reply_timeout(1000000), std::chrono::seconds(60));

  // Only a JSON object with a string under its own "text" is unpacked and trimmed; a nested "text"
  // is ignored and the last of two wins. Any other reply comes back unchanged, blanks included. In
  // unpacked text "<unk>" becomes "ё" when there is Cyrillic around it and is dropped otherwise,
  // which leaves the two spaces in "hello  world".
  const std::pair<std::string, std::string> replies[] = {
      {R"({"text": "  hello  "})", "hello"},
      {"  hello  ", "  hello  "},
      {R"({"other": "x"})", R"({"other": "x"})"},
      {R"(["hello"])", R"(["hello"])"},
      {R"({"text": 5})", R"({"text": 5})"},
      {R"({"text": " \u041f\u0440\u0438\u0432\u0435\u0442 <unk> "})", "Привет ё"},
      {R"({"text": " hello <unk> world "})", "hello  world"},
      {R"({"text": "a", "nested": {"text": "b"}, "text": "last"})", "last"},
      {"{\"text\": \"x\"} trailing", "{\"text\": \"x\"} trailing"},
      {std::string(100000, '[') + std::string(100000, ']'),
       std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& [reply, text] : replies) {
    // The reply of 100000 nested brackets must come back as plain text rather than exhaust the
    // stack; cutting the message to 60 characters keeps it readable if that case fails.
    EXPECT_EQ(engines::parse_parakeet_reply(reply), text) << reply.substr(0, 60);
  }
  EXPECT_TRUE(engines::contains_cyrillic("Привет <unk>"));
  EXPECT_FALSE(engines::contains_cyrillic("hello"));
  // Adjacent tokens are each replaced, and the unfinished one at the end stays as it is.
  EXPECT_EQ(engines::replace_unk_token("<unk><unk>x<unk", "-"), "--x<unk");
}

TEST_F(ParakeetEngineTest, TheServerSeesTheExactBytesOfARequest) {
  // The blanks around the text are there to be trimmed: the request must return "hi there".
  FakeParakeetServer server({"--record", record.string(), "--text", " hi there "});
  state->parakeet_port.store(server.port());
  engines::ParakeetConnection connection = connection_of(1);
  // One sample more than a full message holds: 16385 * 4 = 65540 bytes, sent as 65536 and 4.
  std::vector<float> samples(16385, 0.25F);
  // Samples are made fit before they are sent: 2.0 and -3.5 are limited to 1 and -1, NaN and both
  // infinities become 0, and values within -1 to 1 pass unchanged. The record's "first=" list
  // shows the result.
  const float special[] = {2.0F, -3.5F, NAN, INFINITY, -INFINITY, 0.5F, -1.0F, 1.0F};
  std::copy(std::begin(special), std::end(special), samples.begin());
  auto text = engines::request_parakeet_preview(connection, samples, fast_limits());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "hi there");
  // A second request on the same connection.
  auto again =
      engines::request_parakeet_preview(connection, std::vector<float>(16384, 0.0F), fast_limits());
  ASSERT_TRUE(again.ok()) << again.error();
  // A successful request leaves the socket open, so the second one reuses it and the count stays
  // at 1.
  EXPECT_EQ(connection.socket_connects, 1u);
  engines::close_parakeet_connection(connection, fast_limits());
  EXPECT_FALSE(connection.socket.has_value());

  // The server is another process and writes its record in its own time, so the test waits for all
  // five lines: the start, two requests, the end of the session and the client's close.
  ASSERT_TRUE(
      kelo::testing::eventually([&] { return kelo::testing::read_lines(record).size() >= 5; }));
  const auto lines = kelo::testing::read_lines(record);
  EXPECT_EQ(lines[0], "start");
  EXPECT_EQ(lines[1],
            "request rate=16000 bytes=65540 messages=65536,4 samples=16385 "
            "first=1,-1,0,0,0,0.5,-1,1 ok=1");
  // 16384 samples fill one message exactly, and no empty message follows.
  EXPECT_EQ(lines[2],
            "request rate=16000 bytes=65536 messages=65536 samples=16384 "
            "first=0,0,0,0,0,0,0,0 ok=1");
  EXPECT_EQ(lines[3], "done");
  EXPECT_EQ(lines[4], "client-closed");
}

// The end-to-end tests' fake answers per utterance: growing previews keep their utterance's answer.
TEST_F(ParakeetEngineTest, TheFakeAnswersEachUtteranceWithItsOwnText) {
  FakeParakeetServer server({"--plain-replies", "1", "--utterance-text", "one", "--utterance-text",
                             "two", "--text", "spare"});
  state->parakeet_port.store(server.port());
  engines::ParakeetConnection connection = connection_of(1);
  // Each sample is 1/65536 above the one before. Two ramps with the same `from` therefore agree as
  // far as the shorter one goes: ramp(8000, 0.1F) is the beginning of ramp(20000, 0.1F), like a
  // preview that has grown. The highest value stays near 0.4, so limiting the samples to 1 does
  // not alter them.
  auto ramp = [](std::size_t n, float from) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = from + static_cast<float>(i) / 65536.0F;
    return samples;
  };
  // The order of the rows matters, because the fake gives its next text to each new utterance.
  // Silence takes none, 0.1 takes "one", -0.3 takes "two", and 0.2 finds none left and gets the
  // spare text.
  const std::pair<std::vector<float>, std::string> cases[] = {
      {std::vector<float>(16000, 0.0F), "spare"},  // the warm-up
      {ramp(8000, 0.1F), "one"},                   // a preview of the first utterance
      {ramp(20000, 0.1F), "one"},                  // the first utterance, grown
      {ramp(12000, -0.3F), "two"},                 // another utterance
      {ramp(12000, -0.3F), "two"},
      {ramp(9000, 0.2F), "spare"},  // the texts are used up
  };
  for (const auto& [samples, answer] : cases) {
    auto text = engines::request_parakeet_preview(connection, samples, fast_limits());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, answer) << samples.size();
  }
  engines::close_parakeet_connection(connection, fast_limits());
}

TEST_F(ParakeetEngineTest, EveryClientErrorText) {
  const std::vector<float> second(16000, 0.1F);
  auto limits = fast_limits();
  // Keeps the timeout case short; the limit for 16000 samples must run out before the server's
  // delay of 5000 ms does.
  limits.preview_reply_base = std::chrono::seconds(1);
  // The port goes into the shared state, so each call points the requests that follow at another
  // server. Using the current generation keeps them from being cancelled as outdated.
  auto connection_for = [&](std::uint16_t port) {
    state->parakeet_port.store(port);
    engines::ParakeetConnection connection = connection_of(generation.load());
    return connection;
  };
  // Nothing listens on this port, so connecting is refused at once instead of running into a time
  // limit.
  auto closed_port = FakeParakeetServer::free_port();
  struct Case {
    std::vector<std::string> flags;
    std::string expected;
    // Set for the case in which the client may read the ping only after the reset has arrived.
    bool read_after_reset = false;
  };
  const std::string refused = "Failed to connect to Parakeet WebSocket on port " +
                              std::to_string(closed_port) +
                              ": TCP connect failed: Connection refused (os error 111)";
  const std::string pong_failed =
      "Failed to answer Parakeet WebSocket ping: Connection reset by peer (os error 104)";
  const Case cases[] = {
      {{"--close-instead", "1013"},
       "Parakeet server closed before returning a preview: close code 1013, reason \"busy\""},
      {{"--binary-reply"}, "Unexpected binary message from Parakeet preview server"},
      {{"--reply-delay", "5000"}, "Parakeet preview timed out for 16000 samples"},
      {{"--crash-after", "1"}, "Failed to read Parakeet preview response: End of file"},
      {{"--ping-then-reset"}, pong_failed, true},
  };
  for (const auto& c : cases) {
    // wait_for_reset looks for a "request" line; one left by an earlier server would make it act
    // before this server has its request.
    std::filesystem::remove(record);
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--record", record.string()});
    FakeParakeetServer server(flags);
    const std::uint16_t port = server.port();
    // The client asks for the generation while it waits, which gives the test a place to hold it.
    // The value returned is still the current one, so the request is delayed but not cancelled.
    state->current_session_generation = [this, port, wait = c.read_after_reset] {
      if (wait) wait_for_reset(port, record);
      return generation.load();
    };
    auto connection = connection_for(port);
    auto result = engines::request_parakeet_preview(connection, second, limits);
    ASSERT_FALSE(result.ok()) << c.expected;
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(connection.socket.has_value()) << "a failed request drops the connection";
  }
  // Back to the plain hook, as the last case's one still checks its own port and the shared
  // record.
  state->current_session_generation = [this] { return generation.load(); };

  // The warm-up words a failed pong the same way.
  std::filesystem::remove(record);
  FakeParakeetServer pinging({"--ping-then-reset", "--record", record.string()});
  // The warm-up takes its cancellation check as an argument, so the wait goes there; false means
  // carry on.
  const auto pong = engines::warm_up_parakeet_server(pinging.port(), limits, [&] {
    wait_for_reset(pinging.port(), record);
    return false;
  });
  EXPECT_EQ(pong.kind, engines::WarmUpOutcome::Kind::Failed);
  EXPECT_EQ(pong.message, pong_failed);

  auto refused_connection = connection_for(closed_port);
  EXPECT_EQ(engines::request_parakeet_preview(refused_connection, second, limits).error(), refused);

  // Port 0 gets its own text and not a connect error.
  auto zero = connection_for(0);
  EXPECT_EQ(engines::request_parakeet_preview(zero, second, limits).error(),
            "Parakeet server port is unavailable");

  // The port is closed, so the answer shows that a stop request takes precedence over a refused
  // connection.
  auto stopped = connection_for(closed_port);
  stopped.stop->store(true);
  EXPECT_EQ(engines::request_parakeet_preview(stopped, second, limits).error(),
            "Parakeet request was cancelled");

  // This handle has no managed state. The request looks for the state through the connection's
  // `app`, so it fails although a port has been stored elsewhere.
  core::AppHandle bare(runtime);
  auto stateless = connection_for(closed_port);
  stateless.app = &bare;
  EXPECT_EQ(engines::request_parakeet_preview(stateless, second, limits).error(),
            "Application state is unavailable");

  // Sending: empty, too large, and a connection that failed or whose peer is gone.
  FakeParakeetServer server({});
  auto socket = engines::ParakeetSocket::open(server.port());
  ASSERT_TRUE(socket.ok()) << socket.error();
  EXPECT_EQ(engines::send_parakeet_audio(*socket, {}).error(),
            "Cannot send an empty Parakeet preview request");
  EXPECT_EQ(engines::send_parakeet_audio(
                *socket, std::span<const float>(second.data(), engines::kParakeetMaxSamples + 1))
                .error(),
            "Parakeet preview request is too large");
  // A read with no time to wait ends as Idle because the server has sent nothing, yet the send
  // that follows on this socket fails at the header.
  EXPECT_EQ(socket->read_message({}).kind, engines::ParakeetMessage::Kind::Idle);
  const auto header_failure = engines::send_parakeet_audio(*socket, second);
  EXPECT_EQ(header_failure.error().rfind("Failed to send Parakeet audio header: ", 0), 0u)
      << header_failure.error();
  auto fresh = engines::ParakeetSocket::open(server.port());
  ASSERT_TRUE(fresh.ok());
  server.kill();
  // The header is still accepted on this side after the peer has died; the failure shows up in the
  // audio. 100000 samples are 400000 bytes, six full messages and a rest of 6784 bytes, which
  // leaves room for it to appear.
  const auto chunk_failure = engines::send_parakeet_audio(*fresh, std::vector<float>(100000, 0.0F));
  EXPECT_EQ(chunk_failure.error().rfind("Failed to send Parakeet audio chunk: ", 0), 0u)
      << (chunk_failure.ok() ? "sent" : chunk_failure.error());
}

TEST_F(ParakeetEngineTest, PingsAreAnsweredAndFailedRequestsReconnect) {
  FakeParakeetServer server({"--ping-before-reply", "--record", record.string()});
  state->parakeet_port.store(server.port());
  engines::ParakeetConnection connection = connection_of(1);
  const std::vector<float> samples(100, 0.0F);
  auto first = engines::request_parakeet_preview(connection, samples, fast_limits());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "fake parakeet text");
  // A cancelled request drops the socket even though the connection was working, so no late reply
  // can be taken for the answer to the next request.
  connection.stop->store(true);
  EXPECT_EQ(engines::request_parakeet_preview(connection, samples, fast_limits()).error(),
            "Parakeet request was cancelled");
  EXPECT_FALSE(connection.socket.has_value());
  connection.stop->store(false);
  ASSERT_TRUE(engines::request_parakeet_preview(connection, samples, fast_limits()).ok());
  // One connect for the first request and one for the request after the drop; the cancelled
  // request made none.
  EXPECT_EQ(connection.socket_connects, 2u);
  engines::close_parakeet_connection(connection, fast_limits());
}

TEST_F(ParakeetEngineTest, ANewerGenerationCancelsARequestAtOnce) {
  FakeParakeetServer server({"--reply-delay", "20000"});
  state->parakeet_port.store(server.port());
  engines::ParakeetConnection connection = connection_of(generation.load());
  std::optional<util::Result<std::string>> result;
  Clock::time_point ended;
  std::thread call([&] {
    // Runs with the default limits, so that a short reply timeout cannot end the call in place of
    // the cancellation.
    result.emplace(engines::request_parakeet_preview(connection, std::vector<float>(1600, 0.0F)));
    ended = Clock::now();
  });
  // Gives the request time to be sent and to reach its wait for the reply; moved too early, the
  // generation would cancel it before that wait is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto moved = Clock::now();
  generation.fetch_add(1);
  // The thread writes `result` and `ended` without a lock, so they may be read only after the
  // join.
  call.join();
  EXPECT_EQ(result->error(), "Parakeet request was cancelled");
  // The server would hold the reply for 20 s.
  EXPECT_LT(ended - moved, std::chrono::seconds(1));
}

TEST_F(ParakeetEngineTest, ASilentPeerFailsWithinTheConnectAndHandshakeLimits) {
  // Accepts TCP (the kernel completes it) but never answers the opening handshake.
  auto listener = platform::LoopbackListener::bind_any_port();
  const std::uint16_t port = *listener->local_port();
  const auto start = Clock::now();
  auto socket = engines::ParakeetSocket::open(port);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error(), "WebSocket handshake failed: Connection timed out (os error 110)");
  // The lower bound shows that opening really waited for the handshake instead of failing at once;
  // the upper one leaves room for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  const auto warm_start = Clock::now();
  const auto outcome = engines::warm_up_parakeet_server(port, fast_limits());
  // A handshake that gets no answer counts as NotConnected, like a refused port. Failed is kept
  // for errors after the connection stands, such as a binary reply.
  EXPECT_EQ(outcome.kind, engines::WarmUpOutcome::Kind::NotConnected);
  EXPECT_EQ(outcome.message,
            "Failed to connect to Parakeet WebSocket on port " + std::to_string(port) +
                ": WebSocket handshake failed: Connection timed out (os error 110)");
  EXPECT_LT(Clock::now() - warm_start, std::chrono::seconds(4));
}

TEST_F(ParakeetEngineTest, WarmUpAndTheEndOfASession) {
  FakeParakeetServer ready({"--record", record.string()});
  const auto outcome = engines::warm_up_parakeet_server(ready.port(), fast_limits());
  EXPECT_EQ(outcome.kind, engines::WarmUpOutcome::Kind::Ready) << outcome.message;
  ASSERT_TRUE(
      kelo::testing::eventually([&] { return kelo::testing::read_lines(record).size() >= 4; }));
  // The warm-up sends one second of silence, 16000 zero samples, which fits into a single message
  // of 64000 bytes.
  EXPECT_EQ(kelo::testing::read_lines(record)[1],
            "request rate=16000 bytes=64000 messages=64000 samples=16000 "
            "first=0,0,0,0,0,0,0,0 ok=1");
  EXPECT_EQ(kelo::testing::read_lines(record)[3], "client-closed");

  const auto nobody =
      engines::warm_up_parakeet_server(FakeParakeetServer::free_port(), fast_limits());
  EXPECT_EQ(nobody.kind, engines::WarmUpOutcome::Kind::NotConnected);

  FakeParakeetServer failing({"--binary-reply"});
  const auto failed = engines::warm_up_parakeet_server(failing.port(), fast_limits());
  EXPECT_EQ(failed.kind, engines::WarmUpOutcome::Kind::Failed);
  EXPECT_EQ(failed.message, "Unexpected binary message from Parakeet preview server");

  // A server that never closes after "Done": the session ends after the wait.
  FakeParakeetServer stubborn({"--never-close"});
  auto socket = engines::ParakeetSocket::open(stubborn.port());
  ASSERT_TRUE(socket.ok());
  const auto start = Clock::now();
  engines::close_parakeet_socket(*socket, std::chrono::milliseconds(400));
  const auto took = Clock::now() - start;
  // A little under the 400 ms asked for, to allow for timer tolerance; the upper bound shows that
  // the close does not go on waiting for the silent server.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
