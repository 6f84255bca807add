// The overlay as sessions drive it: placement, the timers and requests that carry their session,
// an older session's outcome during a newer recording, the page's own hide, and the start's
// "recording" against a stop or cancel that overtakes it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/shell_services.h"
#include "session_fixture.h"
#include "support/eventually.h"

namespace kelo::testing {
namespace {

// The overlay page's own hide (after an error, or at the end of a fade), through its window
// command on the fixture's shell.
void page_hides_overlay(core::AppHandle& app, platform::DesktopShell& shell) {
  if (!app.try_state<commands::ShellServices>()) {
    auto services = std::make_shared<commands::ShellServices>();
    services->shell = &shell;
    app.manage<commands::ShellServices>(services);
  }
  static const commands::CommandTable table = commands::build_command_table();
  auto answered = std::make_shared<std::promise<std::string>>();
  auto answer = answered->get_future();
  commands::Invocation invocation{
      "hide_overlay_window", nlohmann::json::object(), false, "overlay",
      commands::Responder([answered](bool, std::string text) { answered->set_value(text); })};
  ASSERT_TRUE(commands::dispatch_invoke(table, app, std::move(invocation)));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "null");
}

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

// Session 1 waits for the cloud while session 2 records. Its text then arrives too late to be
// typed, which ends like a success; or its call fails, and its error is dropped like its other
// requests: session 2's overlay stays as it is.
TEST_F(SessionFixture, AnOlderSessionsOutcomeLeavesANewerRecordingsOverlayAlone) {
  const struct {
    const char* name;
    bool fails;
  } cases[] = {{"late text", false}, {"cloud error", true}};
  set_settings([](settings::Settings& s) { s.streaming_enabled = true; });
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex_);
      cloud_answer = c.fails ? util::Result<std::string>(util::fail("HTTP 500: upstream failure"))
                             : util::Result<std::string>(std::string("Hello from the cloud."));
    }
    cloud_hangs = true;
    cloud_release = false;
    events.clear();
    const std::uint64_t older = state->session_generation.load() + 1;
    dictate();
    press();
    ASSERT_EQ(state->session_generation.load(), older + 1) << c.name;
    cloud_release = true;
    ASSERT_TRUE(wait_closed()) << c.name;
    const std::string log = flush_test_log();
    const std::string label = "[" + dictation::session_label(older) + "] ";
    EXPECT_EQ(log.find(label + "Skipping stale typing update") != std::string::npos, !c.fails)
        << c.name;
    EXPECT_TRUE(events.payloads("hide-overlay-requested").empty()) << c.name;
    const auto expected = std::vector<std::string>{"recording", "processing", "recording"};
    EXPECT_EQ(states(), expected) << c.name;
    // Requests carry their session: an older one's is dropped, the current one's goes out.
    dictation::show_overlay_error(app, "Recording stop error", older);
    dictation::request_overlay_hide(app, "success", older);
    dictation::show_overlay_notice(app, "focus-changed-copied", older);
    dictation::emit_session_state(app, "notice:Cloud unavailable — used local model instead",
                                  older);
    EXPECT_TRUE(events.payloads("hide-overlay-requested").empty()) << c.name;
    EXPECT_EQ(states().size(), expected.size()) << c.name;
    // No timer hides the recording's overlay, nor does the page's own hide.
    std::this_thread::sleep_for(services->timings.notice_hide * 3);
    page_hides_overlay(app, *shell);
    EXPECT_TRUE(shell->window("overlay").visible) << c.name;
    EXPECT_TRUE(dictation::cancel_recording_session(app)) << c.name;
    EXPECT_EQ(last_hide(1).dump(), R"({"status":"cancel"})") << c.name;
    page_hides_overlay(app, *shell);
    EXPECT_TRUE(wait_overlay_visible(false)) << c.name;
  }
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

// Session 1 waits for the cloud while session 2 is processing too; then session 1's call fails.
// Its error must not replace session 2's "processing": the page would show an error while the
// newer dictation is still under way.
TEST_F(SessionFixture, AnOlderSessionsErrorNeverReplacesANewerSessionsProcessing) {
  std::atomic<int> released{0};
  services->transcribe_cloud = [&](core::AppHandle&,
                                   const engines::CloudTranscriptionRequest& request,
                                   std::stop_token stop) -> util::Result<std::string> {
    const bool older = request.wav_path == recording_of(1).string();
    while (!stop.stop_requested() && released.load() < (older ? 1 : 2)) {
      std::this_thread::sleep_for(1ms);
    }
    if (older) return util::fail("HTTP 500: upstream failure");
    return std::string("Hello from the cloud.");
  };
  dictate();
  dictate();
  released = 1;
  ASSERT_TRUE(wait_closed(1));
  released = 2;
  ASSERT_TRUE(wait_closed(2));
  EXPECT_EQ(last_hide(1).dump(), R"({"status":"success"})");
  EXPECT_EQ(states(),
            (std::vector<std::string>{"recording", "processing", "recording", "processing"}));
}

TEST_F(SessionFixture, ErrorsReachThePagesEvenWithoutTheWindow) {
  shell->destroy_window("overlay");
  dictation::show_overlay_error(app, "Microphone start error", state->session_generation.load());
  dictation::show_overlay_notice(app, "final-copied-after-edit", 0);
  dictation::request_overlay_hide(app, "success", 0);
  EXPECT_EQ(states(), std::vector<std::string>{"error:Microphone start error"});
  EXPECT_TRUE(events.payloads("hide-overlay-requested").empty());
}

}  // namespace
}  // namespace kelo::testing
