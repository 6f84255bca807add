// One decode of the live run: kinds, noise tags, empty endpoints, the one restart and its texts.
#include "engines/parakeet/streaming_decode.h"

#include <gtest/gtest.h>

#include "streaming_fakes.h"

namespace kelo::testing {
namespace {

using engines::LiveTypingMode;
using engines::SegmentKind;
using engines::StreamingSegment;

// Runs one decode at a time against scripted replies and checks what it leaves in the transcript,
// the statistics and the typed calls. The fixture's connection carries session 7, the generation
// the fake engine state starts with, so a decode counts as current until a test moves one of them.
// A test sets the reply, calls the decode helper, then reads the results. Transcript, statistics
// and the connection's restart mark carry over between calls, so the order of decodes within a
// test matters.
class StreamingDecodeTest : public StreamingRunTest {
 protected:
  void SetUp() override {
    StreamingRunTest::SetUp();
    connection.app = handle.get();
    connection.stop = std::make_shared<std::atomic<bool>>(false);
    connection.session = 7;
    connection.log_context = "#session-7";
  }
  // The samples are plain zeros because the fake decoder answers from its script; just their count
  // shows, in the log line. The services are completed again on each call, so a test may replace
  // one in options.decode between decodes.
  util::Result<engines::DecodeOutcome> decode(SegmentKind kind, bool continuation = false,
                                              std::size_t samples = 1600) {
    return engines::decode_streaming_segment(
        connection, StreamingSegment{std::vector<float>(samples, 0.0f), continuation, kind},
        transcript, stats, engines::complete_decode_services(options.decode));
  }
  // The text is captured by value and given to each request until the next answer() replaces it,
  // so a retry would get the same text.
  void answer(std::string text) {
    reply = [text](std::size_t, std::span<const float>) { return util::Result<std::string>(text); };
  }

  engines::ParakeetConnection connection;
  engines::StreamingTranscript transcript;
  engines::StreamingStats stats;
};

// A preview replaces only the pending text, while an endpoint commits and clears it. The tags in
// "[Music] hello (laughter)" are stripped before either happens, leaving "hello".
TEST_F(StreamingDecodeTest, KindsApplyTheTextToTheTranscript) {
  answer("[Music] hello (laughter)");
  auto preview = decode(SegmentKind::Preview);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->usable_preview);
  EXPECT_EQ(transcript.pending_preview, "hello");
  EXPECT_EQ(transcript.committed_text, "");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].mode, LiveTypingMode::LivePreview);

  answer("hello there");
  ASSERT_TRUE(decode(SegmentKind::Endpoint));
  EXPECT_EQ(transcript.committed_text, "hello there");
  EXPECT_EQ(transcript.pending_preview, "");
  EXPECT_EQ(typed.back().text, "hello there");
  EXPECT_EQ(typed.back().mode, LiveTypingMode::CommittedSegment);

  // A preview of the next utterance is typed after the committed text.
  answer("and");
  ASSERT_TRUE(decode(SegmentKind::Preview));
  EXPECT_EQ(typed.back().text, "hello there and");
  // Two previews and one endpoint: every kind that succeeds counts as a decode and adds a latency
  // sample.
  EXPECT_EQ(stats.decodes, 3u);
  EXPECT_EQ(stats.latency.count, 3u);
  wait_for_log("[INFO] [ASR] [#session-7] Parakeet Preview decode: 1600 samples in ");
}

// A reply that is only a noise tag is harmless for a preview, which succeeds as unusable, but an
// error for a Final or ForcedLimit piece, whose speech would otherwise be lost silently.
TEST_F(StreamingDecodeTest, NoiseOnlyRepliesByKind) {
  answer("[Тишина]");
  auto preview = decode(SegmentKind::Preview);
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->usable_preview);
  EXPECT_TRUE(typed.empty());

  auto final_piece = decode(SegmentKind::Final);
  ASSERT_FALSE(final_piece);
  EXPECT_EQ(final_piece.error(), "Parakeet Final decode returned no usable speech");
  auto forced = decode(SegmentKind::ForcedLimit);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "Parakeet ForcedLimit decode returned no usable speech");
  EXPECT_EQ(stats.decodes, 3u);  // counted all the same
  EXPECT_TRUE(typed.empty());
}

// When the endpoint reply is blank, the pending preview stands in for it: "First." plus the
// pending "second part" gives "First. second part".
TEST_F(StreamingDecodeTest, EmptyEndpointCommitsThePendingPreview) {
  transcript.committed_text = "First.";
  answer("second part");
  ASSERT_TRUE(decode(SegmentKind::Preview));
  answer("  ");
  ASSERT_TRUE(decode(SegmentKind::Endpoint));
  EXPECT_EQ(transcript.committed_text, "First. second part");
  EXPECT_EQ(stats.empty_endpoints, 1u);
  EXPECT_EQ(stats.recovered_endpoint_previews, 1u);
  EXPECT_EQ(typed.back().text, "First. second part");
  EXPECT_EQ(typed.back().mode, LiveTypingMode::LivePreview);  // an empty endpoint commits nothing
  wait_for_log("Empty Parakeet endpoint; committed the last usable preview and continued");

  // The first empty endpoint used up the pending preview, so this one has nothing to recover: the
  // empty count goes to 2 while the recovered count stays at 1.
  ASSERT_TRUE(decode(SegmentKind::Endpoint));
  EXPECT_EQ(stats.empty_endpoints, 2u);
  EXPECT_EQ(stats.recovered_endpoint_previews, 1u);
  wait_for_log("Empty Parakeet endpoint without a usable preview; ignored it and continued");
}

// The continuation flag decides whether repeated words are real speech or overlapping audio.
// Without it "yes" is appended after "yes"; with it the leading "yes" of "yes and more" is matched
// to the last committed word and kept once.
TEST_F(StreamingDecodeTest, ContinuationsMergeIndependentPiecesAppend) {
  transcript.committed_text = "we said yes";
  answer("yes");
  ASSERT_TRUE(decode(SegmentKind::Endpoint, false));
  EXPECT_EQ(transcript.committed_text, "we said yes yes");
  answer("yes and more");
  ASSERT_TRUE(decode(SegmentKind::Final, true));
  EXPECT_EQ(transcript.committed_text, "we said yes yes and more");
  // No word matches the end of the committed text, so the whole piece is appended: a possible
  // duplicate is preferred to lost words.
  answer("unrelated");
  ASSERT_TRUE(decode(SegmentKind::ForcedLimit, true));
  EXPECT_EQ(transcript.committed_text, "we said yes yes and more unrelated");
  wait_for_log(
      "Forced-transcript overlap could not be aligned; committing with possible "
      "duplication");
}

// The error joins the first failure with what went wrong afterwards. In the first case the second
// request would have answered "ok", so the expected error also shows that no retry follows a
// failed restart.
TEST_F(StreamingDecodeTest, RestartTexts) {
  struct Case {
    const char* name;
    std::string ensure_error;
    bool retry_fails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"restart fails", "no program", false, "boom; server restart failed: no program"},
      {"retry fails", "", true, "boom; retry failed: boom again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one connection. Without this reset the second case would find its restart
    // spent and return plain "boom".
    connection.restart_used = false;
    // The reply script goes by request index, which is the size of this list, so each case has to
    // begin from an empty one.
    requests.clear();
    ensure_error = c.ensure_error;
    const bool retry_fails = c.retry_fails;
    reply = [retry_fails](std::size_t i, std::span<const float>) -> util::Result<std::string> {
      if (i == 0) return util::fail("boom");
      if (retry_fails) return util::fail("boom again");
      return std::string("ok");
    };
    auto decoded = decode(SegmentKind::Endpoint);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.expected);
    EXPECT_TRUE(connection.restart_used);
    EXPECT_EQ(stats.decodes, 0u);
  }
  // The restart is spent: the next failure is returned as it is.
  requests.clear();
  // The restart mark is still set from the last case. An unchanged stop count shows that the
  // server is left alone this time.
  const int stops_before = stops.load();
  reply = [](std::size_t, std::span<const float>) -> util::Result<std::string> {
    return util::fail("still broken");
  };
  auto decoded = decode(SegmentKind::Preview);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "still broken");
  EXPECT_EQ(stops.load(), stops_before);
}

TEST_F(StreamingDecodeTest, SuccessfulRestartCountsTheWholeTime) {
  reply = [](std::size_t i, std::span<const float>) -> util::Result<std::string> {
    if (i == 0) return util::fail("reset");
    return std::string("after restart");
  };
  // The 30 ms pause makes the restart visible in the measured time: the result has to span the
  // failed request, the restart and the retry, not the retry alone.
  options.decode.ensure_server = [](core::AppHandle&) -> util::Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return {};
  };
  auto decoded = decode(SegmentKind::Endpoint);
  ASSERT_TRUE(decoded);
  EXPECT_GE(static_cast<std::uint64_t>(decoded->ms), 30u);
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(transcript.committed_text, "after restart");
}

// Both ways to cancel are checked before anything is sent, which the empty request list at the end
// confirms.
TEST_F(StreamingDecodeTest, CancelledRunsDoNotRequest) {
  connection.stop->store(true);
  auto stopped = decode(SegmentKind::Preview);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Parakeet streaming session was cancelled");
  // With the flag cleared, the second refusal can come only from the generation, now 9 against the
  // connection's session 7.
  connection.stop->store(false);
  generation = 9;
  EXPECT_FALSE(decode(SegmentKind::Preview));
  EXPECT_TRUE(requests.empty());
}

// Durations are cut down, not rounded, so 1,999,999,999 ns is 1999 ms, and negative ones become 0.
TEST(StreamingDecode, MillisecondsAndDecimals) {
  using namespace std::chrono;
  EXPECT_EQ(engines::whole_milliseconds(nanoseconds(1'999'999'999)), 1999u);
  EXPECT_EQ(engines::whole_milliseconds(nanoseconds(-5)), 0u);
  EXPECT_EQ(engines::to_decimal(0), "0");
  // The largest unsigned 128-bit value, 39 digits long, shows that no digit is lost where a 64-bit
  // conversion would overflow.
  EXPECT_EQ(engines::to_decimal(~static_cast<unsigned __int128>(0)),
            "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace kelo::testing
