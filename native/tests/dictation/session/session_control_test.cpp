// The recording session from the hotkey's side: start, hold, tap, toggle, Escape, failures and
// races, with the recorder on the fake audio host and the overlay on the fake shell.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/typing/guarded_typing.h"
#include "session_fixture.h"
#include "support/eventually.h"
#include "support/threads.h"

namespace kelo::testing {
namespace {

TEST_F(SessionFixture, HoldRecordsShowsTheOverlayAndStopsIntoProcessing) {
  press();
  EXPECT_TRUE(state->is_recording.load());
  EXPECT_EQ(state->session_generation.load(), 1u);
  EXPECT_TRUE(escape_armed());
  EXPECT_TRUE(state->recorder.lock()->running.has_value());
  ASSERT_TRUE(wait_overlay_visible(true));
  const auto window = shell->window("overlay");
  ASSERT_TRUE(window.position.has_value());
  EXPECT_DOUBLE_EQ(window.position->first, 880);   // (1920 - 160) / 2
  EXPECT_DOUBLE_EQ(window.position->second, 905);  // 1080 - 80 - 95
  EXPECT_TRUE(window.always_on_top);
  EXPECT_EQ(window.focus_requests, 0);
  const auto preferences = events.payloads("overlay-preferences");
  ASSERT_EQ(preferences.size(), 1u);
  EXPECT_EQ(preferences[0]["overlay_sound_theme"], "zen");
  EXPECT_EQ(dictation::serialize_overlay_preferences({true, "zen", 0.5F, false}).dump(),
            R"({"overlay_sounds":true,"overlay_sound_theme":"zen","overlay_sound_volume":0.5,)"
            R"("overlay_show_timer":false})");
  EXPECT_EQ(states(), std::vector<std::string>{"recording"});
  {
    auto target = state->start_window.lock();
    EXPECT_EQ(target->window, dictation::testing::kTargetWindow);
    EXPECT_EQ(target->root_window, dictation::testing::kTargetFrame);
  }
  EXPECT_EQ(*state->selected_language.lock(), "de");

  release_after(300);  // exactly 300 ms is a hold
  EXPECT_FALSE(state->is_recording.load());
  EXPECT_FALSE(escape_armed());
  ASSERT_TRUE(wait_closed());
  const auto log = flush_test_log();
  EXPECT_NE(log.find("Press duration = 300 ms"), std::string::npos);
  EXPECT_NE(log.find("[#session-1] stop_recording result = Ok(())"), std::string::npos);
  EXPECT_EQ(states().at(1), "processing");
  EXPECT_EQ(cloud_calls.size(), 1u);
}

TEST_F(SessionFixture, ShortTapWithoutToggleIsDiscarded) {
  press();
  release_after(299);
  EXPECT_FALSE(state->is_recording.load());
  EXPECT_TRUE(state->recorder.lock()->idle());
  EXPECT_FALSE(escape_armed());
  const auto hides = events.payloads("hide-overlay-requested");
  ASSERT_EQ(hides.size(), 1u);
  EXPECT_EQ(hides[0].dump(), R"({"status":"cancel"})");
  EXPECT_EQ(states(), std::vector<std::string>{"recording"});
  EXPECT_FALSE(std::filesystem::exists(recording_of(1)));
  const auto log = flush_test_log();
  EXPECT_NE(log.find("Press too short (< 300ms), discarding."), std::string::npos);
  EXPECT_TRUE(cloud_calls.empty());
  EXPECT_TRUE(wait_overlay_visible(false));  // the backstop hides what the page left visible
}

TEST_F(SessionFixture, ToggleTapLatchesAndTheNextPressStops) {
  state->toggle_mode.store(true);
  press();
  release_after(299);
  EXPECT_TRUE(state->is_recording.load());
  EXPECT_TRUE(state->toggle_latched.load());

  press();  // stops the latched recording
  EXPECT_FALSE(state->is_recording.load());
  EXPECT_FALSE(state->toggle_latched.load());
  EXPECT_TRUE(state->ignore_next_release.load());
  release_after(50);  // belongs to the stopping press
  EXPECT_FALSE(state->ignore_next_release.load());
  ASSERT_TRUE(wait_closed());
  EXPECT_EQ(state->session_generation.load(), 1u);
  EXPECT_EQ(count_occurrences(flush_test_log(), "Finalizing recording session"), 1u);
}

TEST_F(SessionFixture, PressDuringAHoldAndDuplicateStartsChangeNothing) {
  press();
  press();
  EXPECT_EQ(state->session_generation.load(), 1u);
  EXPECT_TRUE(state->is_recording.load());
  EXPECT_EQ(states(), std::vector<std::string>{"recording"});
  // A press while idle with the release flag still set is ignored; the release clears it.
  release_after(400);
  ASSERT_TRUE(wait_closed());
  state->ignore_next_release.store(true);
  press();
  EXPECT_FALSE(state->is_recording.load());
  release_after(10);
  EXPECT_FALSE(state->ignore_next_release.load());
  EXPECT_EQ(state->session_generation.load(), 1u);

  // Two presses from idle that both find no session recording: the microphone-test stop, which
  // comes before the claim, holds both until each waits there; exactly one claims the session.
  const std::size_t downs = count_occurrences(flush_test_log(), "Hotkey down");
  std::atomic<long> tids[2] = {0, 0};
  std::vector<std::thread> presses;
  bool both_waiting = false;
  {
    auto meter = state->mic_meter.lock();
    for (auto& tid : tids) presses.push_back(press_on_thread(tid));
    both_waiting = eventually([&] {
      return count_occurrences(read_test_log(), "Hotkey down") == downs + 2 &&
             thread_waits_on_futex(tids[0]) && thread_waits_on_futex(tids[1]);
    });
  }
  for (auto& thread : presses) thread.join();
  ASSERT_TRUE(both_waiting);
  EXPECT_EQ(state->session_generation.load(), 2u);
  EXPECT_TRUE(state->is_recording.load());
  EXPECT_EQ(microphone->streams_built(), 2u);  // one for each session
  EXPECT_EQ(states(), (std::vector<std::string>{"recording", "processing", "recording"}));
  EXPECT_EQ(count_occurrences(flush_test_log(), "Ignoring duplicate recording start"), 1u);
  EXPECT_TRUE(dictation::cancel_recording_session(app));
}

TEST_F(SessionFixture, MicrophoneFailureReleasesTheSessionAndShowsTheError) {
  host->devices.clear();
  host->default_device = host->add_device(
      {.name = std::string("Broken"), .start_error = std::string("device is busy")}, true);
  press();
  EXPECT_FALSE(state->is_recording.load());
  EXPECT_FALSE(escape_armed());
  EXPECT_FALSE(state->live_typing_active.load());
  EXPECT_EQ(states(), std::vector<std::string>{"error:Microphone start error"});
  EXPECT_TRUE(wait_overlay_visible(true));
  EXPECT_NE(flush_test_log().find("Failed to start recording: "), std::string::npos);

  host->devices.clear();
  host->default_device = host->add_device({.name = std::string("Working")}, true);
  press();
  EXPECT_TRUE(state->is_recording.load());
  EXPECT_EQ(state->session_generation.load(), 2u);
}

TEST_F(SessionFixture, AReleaseBeforeTheRecorderStartedLeavesNoRecorderRunning) {
  host->devices.clear();
  host->default_device =
      host->add_device({.name = std::string("Slow"), .start_delay = 400ms}, true);
  set_settings([](settings::Settings& s) { s.streaming_enabled = true; });
  std::thread pressing([this] { press(); });
  // The release arrives while the recorder is still starting: its cancel finds no recorder.
  while (!state->recorder_start_in_progress.load()) std::this_thread::sleep_for(1ms);
  release_after(50);
  pressing.join();
  EXPECT_FALSE(state->is_recording.load());
  EXPECT_FALSE(state->live_typing_active.load());
  EXPECT_TRUE(state->recorder.lock()->idle()) << "the late recorder must be stopped";
  EXPECT_TRUE(events.payloads("overlay-preferences").empty());
  EXPECT_EQ(states(), std::vector<std::string>{});
  // The microphone is free for the next dictation.
  press();
  EXPECT_TRUE(state->is_recording.load());
  EXPECT_EQ(states(), std::vector<std::string>{"recording"});
}

// A stop or cancel that finds a session claimed must find its start's hand-off record too:
// a press waiting for the hand-off lock has not claimed the session yet.
TEST_F(SessionFixture, ASessionIsClaimedOnlyTogetherWithItsStartRecord) {
  std::atomic<long> tid{0};
  std::thread pressing;
  {
    auto handoff = state->start_handoff.lock();
    pressing = press_on_thread(tid);
    ASSERT_TRUE(eventually([&] { return tid.load() != 0 && thread_waits_on_futex(tid); }));
    EXPECT_FALSE(state->is_recording.load());
    EXPECT_EQ(state->session_generation.load(), 0u);
  }
  pressing.join();
  EXPECT_TRUE(state->is_recording.load());
  release_after(400);
  ASSERT_TRUE(wait_closed());
  EXPECT_EQ(cloud_calls.size(), 1u);
}

// A press whose start is held between its claim and the arming of Escape (where it captures the
// typing target), while the session is ended by the release (no start instant yet: a stop) or
// by a cancel. Escape must not stay armed, and a stopped session is transcribed.
TEST_F(SessionFixture, ASessionEndedBeforeItsStartArmedEscapeLeavesItDisarmed) {
  const struct {
    const char* name;
    bool stop;
  } cases[] = {{"release", true}, {"cancel", false}};
  const std::jthread talking = keep_talking();
  for (const auto& c : cases) {
    const auto generation = state->session_generation.load() + 1;
    std::atomic<long> tid{0};
    std::thread pressing;
    {
      auto target = state->start_window.lock();
      pressing = press_on_thread(tid);
      ASSERT_TRUE(eventually([&] {
        return state->session_generation.load() == generation && tid.load() != 0 &&
               thread_waits_on_futex(tid);
      })) << c.name;
      if (c.stop) {
        release_after(400);
      } else {
        EXPECT_TRUE(dictation::cancel_recording_session(app)) << c.name;
      }
      EXPECT_FALSE(escape_armed()) << c.name;
    }
    pressing.join();
    EXPECT_FALSE(escape_armed()) << c.name;
    EXPECT_FALSE(state->is_recording.load()) << c.name;
    EXPECT_TRUE(eventually([&] { return state->recorder.lock()->idle(); })) << c.name;
    if (c.stop) {
      ASSERT_TRUE(wait_closed()) << c.name;
    }
  }
  // The stopped one went on to its transcription; the cancelled one did not.
  EXPECT_EQ(cloud_calls.size(), 1u);
  EXPECT_EQ(flush_test_log().find("Recording stop error"), std::string::npos);
}

// A slow settings load holds the start before its recorder; the user has held the key long
// enough, so the release stops the session: it is transcribed, not discarded with an error.
TEST_F(SessionFixture, AStopDuringASlowStartFinishesAsAStop) {
  std::atomic<bool> loading{false};
  std::atomic<bool> hold{true};
  const std::jthread talking = keep_talking();
  auto load = services->load_settings;
  services->load_settings = [&, load] {
    loading = true;
    while (hold.load()) std::this_thread::sleep_for(1ms);
    return load();
  };
  std::thread pressing([this] { press(); });
  ASSERT_TRUE(eventually([&] { return loading.load(); }));
  release_after(400);
  EXPECT_FALSE(escape_armed());
  hold = false;
  pressing.join();
  expect_transcribed_as_a_stop();
  EXPECT_EQ(states().front(), "processing");
}

// The release's stop has ended the session but is held before it looks for a starting
// recorder (here on the streaming lock) when the slow recorder start returns: the start must
// leave the recording to be finished as a stop, not cancel it.
TEST_F(SessionFixture, ASlowStartReturningWhileTheStopIsUnderWayLeavesItTheRecording) {
  use_slow_microphone();
  const std::jthread talking = keep_talking();
  std::thread pressing = press_into_recorder_start();
  std::thread releasing;
  {
    auto slot = state->streaming_session.lock();
    releasing = std::thread([this] { release_after(400); });
    EXPECT_TRUE(eventually([&] { return !state->is_recording.load(); }));
    pressing.join();  // the recorder start returned while the stop is held
  }
  releasing.join();
  expect_transcribed_as_a_stop();
}

// Press, release, press again while the first recorder is still starting: the second press
// claims a newer session, which must not erase the first one's stop nor the selection it was
// stopped with. The first recording is transcribed as the edit it was; the second press finds
// the device still busy and says so.
TEST_F(SessionFixture, APressAfterTheStopOfASlowStartLeavesTheFirstRecordingAStop) {
  use_slow_microphone();
  const std::jthread talking = keep_talking();
  std::thread pressing = press_into_recorder_start();
  *state->selected_text.lock() = "selected words";
  release_after(400);
  press();
  EXPECT_EQ(state->session_generation.load(), 2u);
  release_after(400);
  pressing.join();
  ASSERT_TRUE(wait_closed());
  ASSERT_EQ(cloud_calls.size(), 1u);
  EXPECT_EQ(cloud_selected.front(), "selected words");
  EXPECT_TRUE(eventually([&] { return state->recorder.lock()->idle(); }));
  EXPECT_FALSE(state->is_recording.load());
  EXPECT_FALSE(escape_armed());
  const auto log = flush_test_log();
  EXPECT_NE(log.find("[#session-1] Finalizing recording session"), std::string::npos);
  EXPECT_NE(log.find("[#session-1] stop_recording result = Ok(())"), std::string::npos);
  EXPECT_EQ(log.find("recorder cancelled"), std::string::npos);
  EXPECT_NE(log.find("[#session-2] Failed to start recording"), std::string::npos);
}

// A cancel that comes late (its session's start has cancelled its own recorder meanwhile, and a
// newer press has started one since) ends only the recorder of the session it cancelled.
TEST_F(SessionFixture, ACancelNeverEndsANewerSessionsRecorder) {
  state->session_generation = 1;
  state->is_recording = true;
  ASSERT_TRUE(dictation::start_audio_recorder_job(app, "", recording_of(2), false, false, 2).ok());
  EXPECT_TRUE(dictation::cancel_recording_session(app));
  EXPECT_TRUE(state->recorder.lock()->running.has_value()) << "session 2 records on";
  EXPECT_TRUE(
      dictation::finish_audio_recorder(state->recorder, dictation::RecorderCommand::Cancel, 2)
          .ok());
}

TEST_F(SessionFixture, EscapeWhileRecordingCancelsAndErasesTheTypedPreview) {
  set_settings([](settings::Settings& s) { s.streaming_enabled = true; });
  press();
  EXPECT_TRUE(state->live_typing_active.load());
  // A live preview has typed into the target.
  ASSERT_EQ(dictation::type_text_async(app, 1, "hello wor", dictation::TypingMode::kLivePreview),
            dictation::ReplacementOutcome::kApplied);
  dictation::cancel_recording_session_on_escape(app);
  EXPECT_FALSE(state->is_recording.load());
  EXPECT_FALSE(state->live_typing_active.load());
  EXPECT_FALSE(escape_armed());
  EXPECT_EQ(events.payloads("hide-overlay-requested").at(0).dump(), R"({"status":"cancel"})");
  EXPECT_EQ(states(), std::vector<std::string>{"recording"});
  EXPECT_TRUE(state->typed_so_far.lock()->text.empty());
  const auto log = flush_test_log();
  EXPECT_NE(log.find("[#session-1] Esc pressed — cancelling recording session"), std::string::npos);
  EXPECT_EQ(log.find("Finalizing recording session"), std::string::npos);
}

// Live typing under a held Alt keeps Alt up between its runs. A cancel ends live typing as every
// other ending does: Alt goes down again, once, for the user who still holds it, whether Escape
// erased a typed preview or found nothing left to erase (the preview was taken back), or a tap too
// short discarded the session. Kelo's press goes up with the user's release.
TEST_F(SessionFixture, ACancelPressesAKeptAltAgain) {
  set_settings([](settings::Settings& s) { s.streaming_enabled = true; });
  const struct {
    const char* name;
    std::vector<std::string> previews;
    bool escape;
  } cases[] = {
      {"Escape erases the typed preview", {"hello"}, true},
      {"Escape with the preview taken back", {"hello", ""}, true},
      {"a tap too short", {"hello"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    typing.output->hold(platform::kVkLMenu);
    typing.hold_physically(platform::kVkLMenu, true);
    press();
    const auto generation = state->session_generation.load();
    for (const auto& preview : c.previews) {
      ASSERT_EQ(
          dictation::type_text_async(app, generation, preview, dictation::TypingMode::kLivePreview),
          dictation::ReplacementOutcome::kApplied);
    }
    ASSERT_TRUE(typing.output->keys_down().empty());
    if (c.escape) {
      dictation::cancel_recording_session_on_escape(app);
    } else {
      release_after(100);
    }
    EXPECT_FALSE(state->is_recording.load());
    EXPECT_FALSE(state->live_typing_active.load());
    EXPECT_EQ(typing.output->keys_down(), std::set<platform::VirtualKey>{platform::kVkLMenu});
    EXPECT_TRUE(typing.simulator->modifier_book().lock()->kept_lifted.empty());
    typing.hold_physically(platform::kVkLMenu, false);
    typing.simulator->on_physical_key_up(platform::kVkLMenu);
    EXPECT_TRUE(typing.output->keys_down().empty());
  }
}

TEST_F(SessionFixture, EscapeDuringProcessingCancelsNothing) {
  press();
  release_after(800);
  EXPECT_FALSE(escape_armed());
  EXPECT_FALSE(dictation::cancel_recording_session(app));
  ASSERT_TRUE(wait_closed());
  EXPECT_TRUE(events.payloads("hide-overlay-requested").empty() ||
              events.payloads("hide-overlay-requested").back().dump() == R"({"status":"success"})");
}

TEST_F(SessionFixture, StopAndCancelRacingEndTheSessionExactlyOnce) {
  for (int round = 1; round <= 20; ++round) {
    press();
    speak();
    std::atomic<bool> cancelled{false};
    std::thread stopper([this] { dictation::stop_recording_session(app); });
    std::thread canceller([&] { cancelled = dictation::cancel_recording_session(app); });
    stopper.join();
    canceller.join();
    EXPECT_TRUE(state->recorder.lock()->idle());
    const auto log = flush_test_log();
    const bool finalized = log.find("[#session-" + std::to_string(round) +
                                    "] Finalizing recording session") != std::string::npos;
    EXPECT_NE(finalized, cancelled.load()) << "round " << round;
    if (finalized) {
      ASSERT_TRUE(wait_closed(count_occurrences(log, "Finalizing recording")));
    }
  }
}

TEST_F(SessionFixture, SelectedTextIsCapturedOnlyForCloudProvidersOtherThanHuggingFace) {
  struct Case {
    std::string mode, provider;
    bool capture;
  } cases[] = {
      {"cloud", "openai", true}, {"cloud", "huggingface", false}, {"local", "openai", false}};
  for (const auto& c : cases) {
    clipboard->set_external(platform::Selection::Primary,
                            {platform::FakeClipboard::text_item("selected words")},
                            dictation::testing::kTargetWindow);
    set_settings([&](settings::Settings& s) {
      s.copy_context_on_start = true;
      s.transcription_mode = c.mode;
      s.api_provider = c.provider;
    });
    press();
    const bool captured = events.wait_for("selection-context-active", 2, c.capture ? 5s : 200ms) &&
                          events.payloads("selection-context-active").back() == true;
    EXPECT_EQ(captured, c.capture) << c.mode << " " << c.provider;
    EXPECT_TRUE(dictation::cancel_recording_session(app));
    events.clear();
  }
}

}  // namespace
}  // namespace kelo::testing
