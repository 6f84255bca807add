// The overlay as sessions drive it: placement, the timers and requests that carry their session,
// an older session's outcome during a newer recording, and the start's "recording" against a stop
// or cancel that overtakes it.
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.h"
#include "support/eventually.h"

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

// A stop or cancel that comes after the start took its hand-off record, while its overlay is being
// shown (held here on the lock the start sends "recording" under), finds the recorder running and
// ends the session. The page must not get "recording" after that, and no live worker starts.
TEST_F(SessionFixture, ASessionEndedWhileItsOverlayShowsGetsNoRecordingStateNorLiveWorker) {
  const struct {
    const char* name;
    const char* mode;
    bool stop;
  } cases[] = {{"stop, batch preview", "cloud", true},
               {"stop, live Parakeet", "local", true},
               {"cancel", "cloud", false}};
  std::atomic<int> previews{0};
  std::atomic<int> live_workers{0};
  services->batch_preview = [&](core::AppHandle&, std::uint64_t) { ++previews; };
  services->live_streaming = [&, live = services->live_streaming](
                                 core::AppHandle& handle, std::uint64_t generation,
                                 dictation::LiveSampleReceiver samples, dictation::StopFlag stop) {
    ++live_workers;
    return live(handle, generation, std::move(samples), std::move(stop));
  };
  const std::jthread talking = keep_talking();
  std::size_t stopped = 0;
  for (const auto& c : cases) {
    set_settings([&](settings::Settings& s) {
      s.streaming_enabled = true;
      s.transcription_mode = c.mode;
      s.local_engine = "parakeet";
    });
    events.clear();
    std::thread pressing;
    std::thread ending;
    {
      auto order = state->overlay_order.lock();
      pressing = std::thread([this] { press(); });
      // Its preferences went out: the start has taken its hand-off and shows its overlay.
      ASSERT_TRUE(eventually([&] { return !events.payloads("overlay-preferences").empty(); }))
          << c.name;
      ending = std::thread([this, stop = c.stop] {
        if (stop) {
          release_after(400);
        } else {
          EXPECT_TRUE(dictation::cancel_recording_session(app));
        }
      });
      ASSERT_TRUE(eventually([&] { return !state->is_recording.load(); })) << c.name;
    }
    pressing.join();
    ending.join();
    if (c.stop) {
      ASSERT_TRUE(wait_closed(++stopped)) << c.name;
      EXPECT_EQ(states(), std::vector<std::string>{"processing"}) << c.name;
    } else {
      EXPECT_EQ(last_hide(1).dump(), R"({"status":"cancel"})") << c.name;
      EXPECT_EQ(states(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return state->recorder.lock()->idle(); })) << c.name;
    EXPECT_FALSE(escape_armed()) << c.name;
  }
  EXPECT_EQ(previews.load(), 0);
  EXPECT_EQ(live_workers.load(), 0);
  EXPECT_EQ(cloud_calls.size(), 1u);  // the stopped batch-preview session; the other is local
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
