// The overlay as sessions drive it: placement, the timers and requests that carry their session,
// and an older session's outcome during a newer recording.
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.h"

namespace kelo::testing {
namespace {

TEST(OverlayPlacement, BottomCentreInLogicalPixels) {
  const auto [x, y] = dictation::overlay_position({1920, 1080, 1.5});
  EXPECT_DOUBLE_EQ(x, 560);
  EXPECT_DOUBLE_EQ(y, 545);
}

TEST_F(SessionFixture, NoticeTimerNeverHidesANewerSessionsOverlay) {
  dictation::show_overlay_notice(app, "focus-changed-copied", 0);
  EXPECT_EQ(states().back(), "notice:focus-changed-copied");
  press();  // a new session within the notice's time
  ASSERT_TRUE(wait_overlay_visible(true));
  std::this_thread::sleep_for(services->timings.notice_hide * 3);
  EXPECT_TRUE(shell->window("overlay").visible);
  EXPECT_TRUE(dictation::cancel_recording_session(app));
  EXPECT_TRUE(wait_overlay_visible(false));
}

TEST_F(SessionFixture, AnOlderSessionsOutcomeLeavesANewerRecordingsOverlayAlone) {
  // Session 1 waits for the cloud while session 2 records; its text then arrives too late to be
  // typed, which ends like a success.
  set_settings([](settings::Settings& s) { s.streaming_enabled = true; });
  cloud_hangs = true;
  dictate();
  press();
  ASSERT_EQ(state->session_generation.load(), 2u);
  cloud_release = true;
  ASSERT_TRUE(wait_closed());
  EXPECT_NE(flush_test_log().find("[#session-1] Skipping stale typing update"), std::string::npos);
  EXPECT_TRUE(events.payloads("hide-overlay-requested").empty());
  EXPECT_EQ(states(), (std::vector<std::string>{"recording", "processing", "recording"}));
  // Requests carry their session: an older one's is dropped, the current one's goes out.
  dictation::request_overlay_hide(app, "success", 1);
  dictation::show_overlay_notice(app, "focus-changed-copied", 1);
  dictation::emit_session_state(app, "notice:Cloud unavailable — used local model instead", 1);
  EXPECT_TRUE(events.payloads("hide-overlay-requested").empty());
  EXPECT_EQ(states().size(), 3u);
  EXPECT_TRUE(dictation::cancel_recording_session(app));
  EXPECT_EQ(last_hide(1).dump(), R"({"status":"cancel"})");
}

TEST_F(SessionFixture, ErrorsReachThePagesEvenWithoutTheWindow) {
  shell->destroy_window("overlay");
  dictation::show_overlay_error(app, "Microphone start error");
  dictation::show_overlay_notice(app, "final-copied-after-edit", 0);
  dictation::request_overlay_hide(app, "success", 0);
  EXPECT_EQ(states(), std::vector<std::string>{"error:Microphone start error"});
  EXPECT_TRUE(events.payloads("hide-overlay-requested").empty());
}

}  // namespace
}  // namespace kelo::testing
