// Peers that keep the line busy without ever answering: pings every 20 ms, pings back to back
// while reading nothing (so every pong waits for room), a text message that never ends, a frame
// sent a byte at a time, an opening handshake answered a byte at a time, a peer that reads none of
// the audio, a peer that reads the upload at a crawl. The file transcription, a streaming request
// and the server's warm-up each end within their limit (plus a second) and, with limits of 20 s,
// within a second of a cancellation, whatever the peer does.
#include <thread>

#include "engines/parakeet/parakeet_client.h"
#include "engines/parakeet/parakeet_file_transcription.h"
#include "parakeet_fixture.h"
#include "support/wav_file.h"

namespace {
using namespace kelo;
using kelo::testing::FakeParakeetServer;
using kelo::testing::ParakeetEngineTest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kCancelBound{1000};
constexpr milliseconds kLate{1000};  // how far past its limit a call may end
// The limits of a call that is cancelled: far beyond the bound, so only the cancellation ends it.
constexpr std::chrono::seconds kHeld{20};

void hold_until_cancelled(engines::ParakeetClientLimits& limits) {
  limits.socket.handshake_timeout = kHeld;
  limits.socket.write_timeout = kHeld;
  limits.preview_reply_base = kHeld;
  limits.warm_up_reply = kHeld;
}

const char* const kModes[] = {"--ping-flood", "--ping-flood-fast", "--fragment-flood", "--trickle",
                              "--slow-handshake"};

bool slow_handshake(const std::string& mode) { return mode == "--slow-handshake"; }

// A peer that reads none of the upload: only an upload larger than the loopback buffers meets it
// (the warm-up's second of audio fits), and it ends at the write time-out of the stalled message.
const std::string kNeverRead = "--never-read";
constexpr std::size_t kUnreadFrames = 120 * 16000;
constexpr milliseconds kUnreadWriteTimeout{1000};
const std::string kStalledUpload =
    "Failed to send Parakeet audio chunk: Connection timed out (os error 110)";

// What a call ends with at its limit: the handshake's text, the stalled upload's, or the reply
// deadline's.
std::string at_limit(const std::string& mode, std::string handshake, std::string reply) {
  if (slow_handshake(mode)) return handshake;
  if (mode == kNeverRead) return kStalledUpload;
  return reply;
}

std::vector<std::string> upload_modes() {
  std::vector<std::string> modes(std::begin(kModes), std::end(kModes));
  modes.push_back(kNeverRead);
  return modes;
}

// A peer that reads the upload at 8 KiB/s: every message goes through within any write time-out,
// so only the upload's own deadline (the reply's limit for that length) ends it.
const std::string kSlowRead = "--slow-read";

std::string handshake_timeout(std::uint16_t port) {
  return "Failed to connect to Parakeet WebSocket on port " + std::to_string(port) +
         ": WebSocket handshake failed: Connection timed out (os error 110)";
}

// The outcome of a call and when it ended.
template <typename Outcome>
struct Timed {
  Outcome outcome;
  Clock::time_point ended;
};

// The outcome of `call` and how long it took.
template <typename Call>
auto timed(Call&& call) {
  const auto start = Clock::now();
  auto outcome = call();
  return std::pair{std::move(outcome),
                   std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

// Runs `call` on a thread; once `engaged` says the peer has it in its grip, `cancel` runs. The
// outcome, and how long after the cancellation the call ended.
template <typename Outcome, typename Call, typename Engaged, typename Cancel>
std::pair<Outcome, milliseconds> cancel_midway(Call&& call, Engaged&& engaged, Cancel&& cancel) {
  std::optional<Timed<Outcome>> result;
  std::thread caller([&] {
    Outcome outcome = call();
    result.emplace(Timed<Outcome>{std::move(outcome), Clock::now()});
  });
  EXPECT_TRUE(kelo::testing::eventually(engaged));
  // Let the peer's traffic run for a while first.
  std::this_thread::sleep_for(milliseconds(250));
  const auto cancelled_at = Clock::now();
  cancel();
  caller.join();
  return {std::move(result->outcome),
          std::chrono::duration_cast<milliseconds>(result->ended - cancelled_at)};
}

class HostilePeerTest : public ParakeetEngineTest {
 protected:
  // True once the server has the request of this call in hand (or is dripping its handshake, or
  // has taken the connection it will never read from).
  bool engaged(const std::string& mode, std::size_t requests_before) {
    const auto lines = kelo::testing::read_lines(record);
    if (slow_handshake(mode) || mode == kNeverRead || mode == kSlowRead) {
      return std::find(lines.begin(), lines.end(), mode.substr(2)) != lines.end();
    }
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.rfind("request ", 0) == 0;
           }) > static_cast<long>(requests_before);
  }

  engines::ParakeetClientLimits client_limits() const {
    engines::ParakeetClientLimits limits;
    limits.connect_window = milliseconds(300);
    limits.close_wait = milliseconds(300);
    limits.preview_reply_base = std::chrono::seconds(1);
    limits.warm_up_reply = std::chrono::seconds(1);
    return limits;
  }
};

TEST_F(HostilePeerTest, TheFileTranscriptionEndsAtItsDeadlineAndOnCancel) {
  kelo::testing::write_pcm16_wav(dir / "a.wav", 1600);
  kelo::testing::write_pcm16_wav(dir / "long.wav", kUnreadFrames);
  config.file_connect_timeout = milliseconds(500);
  const engines::ParakeetClientLimits limits = config.client;
  const std::uint64_t extra_cap = config.file_reply_extra_cap_secs;
  auto modes = upload_modes();
  modes.push_back(kSlowRead);
  for (const std::string& mode : modes) {
    const bool slow = mode == kSlowRead;
    const bool unread = mode == kNeverRead || slow;
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(mode + (cancel ? " cancelled" : " deadline"));
      config.client = limits;
      config.file_reply_base = std::chrono::seconds(1);
      // The slow upload's deadline is the base alone; the stalled one's outlasts its write limit.
      config.file_reply_extra_cap_secs = slow ? 0 : extra_cap;
      if (mode == kNeverRead) config.client.socket.write_timeout = kUnreadWriteTimeout;
      if (cancel) {
        hold_until_cancelled(config.client);
        config.file_reply_base = kHeld;
      }
      stop_server();
      std::filesystem::remove(record);
      // The server's own readiness check gets a normal answer.
      install_server({mode, "--plain-replies", "1"});
      ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
      const auto transcribe = [&] {
        return engines::transcribe_wav_with_parakeet(*handle, dir / (unread ? "long.wav" : "a.wav"),
                                                     "en", "", generation.load(), config);
      };
      if (!cancel) {
        const auto [result, took] = timed(transcribe);
        ASSERT_FALSE(result.ok());
        // The limit: the handshake's second, the stalled message's write time-out, the upload's
        // deadline or the reply's.
        EXPECT_LT(took, std::chrono::seconds(1) + kLate);
        EXPECT_EQ(result.error(),
                  slow ? "Parakeet transcription timed out for " + std::to_string(kUnreadFrames) +
                             " samples"
                       : at_limit(mode,
                                  "Parakeet server connection timeout: WebSocket handshake "
                                  "failed: Connection timed out (os error 110)",
                                  "Parakeet transcription timed out for 1600 samples"));
        continue;
      }
      auto [result, after] = cancel_midway<util::Result<std::string>>(
          transcribe, [&] { return engaged(mode, 1); }, [&] { generation.fetch_add(1); });
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Parakeet request was cancelled");
      EXPECT_LT(after, kCancelBound);
    }
  }
}

TEST_F(HostilePeerTest, AStreamingRequestEndsAtItsDeadlineAndOnCancel) {
  for (const std::string& mode : upload_modes()) {
    const bool unread = mode == kNeverRead;
    const std::vector<float> samples(unread ? kUnreadFrames : 1600, 0.0F);
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(mode + (cancel ? " cancelled" : " deadline"));
      auto limits = client_limits();
      if (unread) limits.socket.write_timeout = kUnreadWriteTimeout;
      if (cancel) hold_until_cancelled(limits);
      std::filesystem::remove(record);
      FakeParakeetServer server({mode, "--record", record.string()});
      state->parakeet_port.store(server.port());
      engines::ParakeetConnection connection = connection_of(generation.load());
      const auto request = [&] {
        return engines::request_parakeet_preview(connection, samples, limits);
      };
      if (!cancel) {
        const auto [result, took] = timed(request);
        ASSERT_FALSE(result.ok());
        EXPECT_LT(took, std::chrono::seconds(1) + kLate);
        EXPECT_EQ(result.error(), at_limit(mode, handshake_timeout(server.port()),
                                           "Parakeet preview timed out for 1600 samples"));
        EXPECT_FALSE(connection.socket.has_value());
        continue;
      }
      auto [result, after] = cancel_midway<util::Result<std::string>>(
          request, [&] { return engaged(mode, 0); }, [&] { connection.stop->store(true); });
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Parakeet request was cancelled");
      EXPECT_LT(after, kCancelBound);
      EXPECT_FALSE(connection.socket.has_value());
    }
  }
}

TEST_F(HostilePeerTest, TheWarmUpEndsAtItsDeadlineAndOnAbort) {
  for (const std::string mode : kModes) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(mode + (cancel ? " aborted" : " deadline"));
      auto limits = client_limits();
      if (cancel) hold_until_cancelled(limits);
      std::filesystem::remove(record);
      FakeParakeetServer server({mode, "--record", record.string()});
      std::atomic<bool> abort{false};
      const auto warm_up = [&] {
        return engines::warm_up_parakeet_server(server.port(), limits,
                                                [&] { return abort.load(); });
      };
      const auto expected_kind = slow_handshake(mode) ? engines::WarmUpOutcome::Kind::NotConnected
                                                      : engines::WarmUpOutcome::Kind::Failed;
      if (!cancel) {
        const auto [outcome, took] = timed(warm_up);
        EXPECT_LT(took, std::chrono::seconds(1) + kLate);
        EXPECT_EQ(outcome.kind, expected_kind);
        EXPECT_EQ(outcome.message, slow_handshake(mode)
                                       ? handshake_timeout(server.port())
                                       : "Parakeet preview timed out for 16000 samples");
        continue;
      }
      auto [outcome, after] = cancel_midway<engines::WarmUpOutcome>(
          warm_up, [&] { return engaged(mode, 0); }, [&] { abort = true; });
      EXPECT_EQ(outcome.kind, expected_kind);
      EXPECT_EQ(outcome.message, "Parakeet request was cancelled");
      EXPECT_LT(after, kCancelBound);
    }
  }
}

// A peer that replies, then pings back to back and reads nothing, not even "Done": the end of the
// session still keeps to its wait, so the reply arrives on time.
TEST_F(HostilePeerTest, TheEndOfASessionKeepsToItsWaitWhileThePeerFloods) {
  const std::string mode = "--reply-then-ping-flood";
  const auto limits = client_limits();
  const auto bound = limits.close_wait + kLate;
  kelo::testing::write_pcm16_wav(dir / "a.wav", 1600);
  install_server({mode, "--plain-replies", "1"});
  ASSERT_TRUE(engines::ensure_parakeet_server(*handle, config).ok());
  const auto [text, took] = timed([&] {
    return engines::transcribe_wav_with_parakeet(*handle, dir / "a.wav", "en", "",
                                                 generation.load(), config);
  });
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "fake parakeet text");
  EXPECT_LT(took, config.client.close_wait + kLate);

  FakeParakeetServer server({mode});
  const auto [outcome, warm_up_took] =
      timed([&] { return engines::warm_up_parakeet_server(server.port(), limits); });
  EXPECT_EQ(outcome.kind, engines::WarmUpOutcome::Kind::Ready) << outcome.message;
  EXPECT_LT(warm_up_took, bound);

  FakeParakeetServer streaming({mode});
  state->parakeet_port.store(streaming.port());
  engines::ParakeetConnection connection = connection_of(generation.load());
  const auto preview =
      engines::request_parakeet_preview(connection, std::vector<float>(1600, 0.0F), limits);
  ASSERT_TRUE(preview.ok()) << preview.error();
  const auto closing = Clock::now();
  engines::close_parakeet_connection(connection, limits);
  EXPECT_LT(Clock::now() - closing, bound);
}

// Whatever the peer sends, a reply longer than a transcript can be is refused, not collected.
TEST_F(HostilePeerTest, AnOversizedReplyIsRefused) {
  FakeParakeetServer server({"--reply-bytes", std::to_string(engines::kMaxParakeetReplyBytes + 1)});
  state->parakeet_port.store(server.port());
  engines::ParakeetConnection connection = connection_of(generation.load());
  const auto result =
      engines::request_parakeet_preview(connection, std::vector<float>(100, 0.0F), client_limits());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Failed to read Parakeet preview response: ", 0), 0u)
      << result.error();
}

}  // namespace
