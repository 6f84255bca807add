// The pipeline's side of the live run: the recorder's real live channel feeds it and the guarded
// typing (over the fake keyboard) receives the committed text.
#include "dictation/streaming/live_parakeet.h"

#include <gtest/gtest.h>

#include <limits>

#include "../typing/typing_fixture.h"
#include "engines/support/engine_state.h"
#include "support/log_capture.h"
#include "support/scripted_detector.h"
#include "util/runtime.h"

namespace kelo::dictation {
namespace {

// Feeds recorded chunks through the live pipeline and checks what ends up in the session and the
// log. Each test fills a sample channel, closes it and lets run_live_parakeet_streaming drain it;
// the scripted detector cuts the stream into pieces, a canned decoder answers for them, and the
// text goes through the guarded typing to the fake keyboard. The app handle borrows the fixture's
// session without owning it, so the fixture has to outlive the handle.
class LiveParakeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kelo::testing::test_log_folder();
    app_.manage<SessionState>(std::shared_ptr<SessionState>(std::shared_ptr<void>(), &f_.session));
    app_.manage<KeyboardSimulator>(f_.simulator);
    auto engines_state = std::make_shared<engines::EngineState>();
    engines_state->current_session_generation = [this] {
      return f_.session.session_generation.load();
    };
    app_.manage(engines_state);
    *f_.session.start_window.lock() = f_.target();
    f_.session.live_typing_active = true;

    std::vector<float> script;
    // Each pass adds 10 windows of speech and 14 of silence, so the script holds 2 x 24 = 48
    // windows and gives two pieces to commit.
    for (int i = 0; i < 2; ++i) {
      script.insert(script.end(), 10, 0.9f);
      script.insert(script.end(), 14, 0.1f);
    }
    windows_ = script.size();
    options_.vad.detector = kelo::testing::scripted_detectors(script);
    // With the minimum at the largest possible count no preview is decoded, so both replies go to
    // committed pieces.
    options_.limits.min_preview_samples = std::numeric_limits<std::uint64_t>::max();
    options_.decode.ensure_server = [](core::AppHandle&) -> util::Status { return {}; };
    options_.decode.request = [this](engines::ParakeetConnection&,
                                     std::span<const float>) -> util::Result<std::string> {
      // A third request makes at() throw instead of reading past the two replies.
      return replies_.at(requests_++);
    };
  }

  engines::StreamingResult run(std::size_t capacity, std::size_t chunks) {
    auto [sender, receiver] = new_live_sample_channel(capacity);
    // Nothing drains the channel during this loop, so the number of refused chunks is exact: 30
    // slots offered 48 chunks refuse 48 - 30 = 18.
    for (std::size_t i = 0; i < chunks; ++i) sender.offer(SampleChunk(512, 0.01f));
    { auto closing = std::move(sender); }  // the recorder has finished
    return run_live_parakeet_streaming(app_, 7, std::move(receiver),
                                       std::make_shared<std::atomic<bool>>(false), options_);
  }

  testing::TypingFixture f_;
  core::AppHandle app_{std::make_shared<util::Runtime>()};
  engines::StreamingRunOptions options_;
  std::vector<std::string> replies_ = {"Hello there.", "Hello there."};
  std::size_t requests_ = 0;
  std::size_t windows_ = 0;
};

TEST_F(LiveParakeetTest, CommittedPiecesAreTypedIntoTheTarget) {
  const auto result = run(256, windows_);
  ASSERT_FALSE(result.error) << *result.error;
  // The same sentence said twice is typed twice.
  EXPECT_EQ(result.text, "Hello there. Hello there.");
  EXPECT_EQ(f_.session.typed_so_far.lock()->text, "Hello there. Hello there.");
  EXPECT_EQ(result.queue_gaps, 0u);
  EXPECT_EQ(result.session, 7u);
}

TEST_F(LiveParakeetTest, ChunksTheChannelRefusedAreReportedAsGaps) {
  const auto result = run(30, windows_);  // 18 of the 48 chunks find the channel full
  EXPECT_EQ(result.queue_gaps, 18u);
  const std::string log = kelo::testing::wait_for_log("queue_gaps=18, status=");
  EXPECT_NE(log.find("[WARN] [ASR] [#session-7] Parakeet streaming summary"), std::string::npos);
}

TEST(LiveParakeetModes, MapToTheTypingModes) {
  EXPECT_EQ(live_typing_mode(engines::LiveTypingMode::LivePreview), TypingMode::kLivePreview);
  EXPECT_EQ(live_typing_mode(engines::LiveTypingMode::CommittedSegment),
            TypingMode::kCommittedSegment);
}

}  // namespace
}  // namespace kelo::dictation
