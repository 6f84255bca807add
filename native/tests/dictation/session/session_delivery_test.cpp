// The final transcription and the delivery of its text: every outcome with its notices, history
// entry, overlay events, clipboard and error file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "dictation/history/history_store.h"
#include "dictation/session/finalize_session.h"
#include "dictation/typing/guarded_typing.h"
#include "engines/whisper/whisper_models.h"
#include "session_fixture.h"
#include "support/eventually.h"

namespace kelo::testing {
namespace {

// Runs whole dictations against fakes for the cloud, local engines, clipboard, focus and keyboard,
// then checks what the user would be left with. A test arranges the fakes, calls dictate() or
// press() and release_after(), waits for the session to close and the history event to arrive, and
// only then reads the results. Changes made between press and release reach the finalizer but not
// the start, which has already captured the target window. Logs, events and key calls pile up
// within a test, so tests with several rounds compare against earlier counts or pass the running
// round number. The last four tests skip the session and call single decision functions with
// tables of inputs.
std::vector<dictation::HistoryEntry> history() {
  auto entries = dictation::HistoryStore().read_history();
  return entries ? *entries : std::vector<dictation::HistoryEntry>{};
}

// Adds readers for the fake clipboard, keyboard and history events to the session fixture. What
// they count is cumulative for the whole test, so a test with several dictations subtracts an
// earlier count or waits for the running total.
class DeliveryFixture : public SessionFixture {
 protected:
  // Gives the bytes of the first UTF8_STRING item and ignores other formats. A clipboard without
  // such an item reads as empty text.
  std::string clipboard_text() {
    auto items = clipboard->contents();
    for (const auto& item : items) {
      if (item.target == "UTF8_STRING") return item.bytes;
    }
    return {};
  }
  // Counts presses of key 0x56 over all calls recorded so far. Releases are skipped so that one
  // chord counts once, and refused calls count too, since the fake records the attempt: the "paste
  // refused" case relies on that.
  std::size_t paste_chords() {
    std::size_t chords = 0;
    for (const auto& call : typing.output->calls()) {
      for (const auto& key : call) {
        if (key.kind == platform::KeyInput::Kind::kKey && key.down && key.key == 0x56) ++chords;
      }
    }
    return chords;
  }
  // The count is the total since the test began, not the number still to come. The assertion ends
  // this helper alone: after a timeout the calling test carries on with its next line.
  void wait_history(std::size_t count) {
    ASSERT_TRUE(events.wait_for("history-updated", count)) << "no history entry";
  }
};

// The plain success path: the transcript passes through the clipboard for one paste chord, then
// the user's content returns. The log must give only the size of the text: "Hello from the cloud."
// is 4 words and 5+1+4+1+3+1+6 = 21 characters.
TEST_F(DeliveryFixture, PasteDeliversAndPutsTheUsersClipboardBack) {
  clipboard->set_external(platform::Selection::Clipboard,
                          {platform::FakeClipboard::text_item("user's own clipboard")});
  dictate();
  ASSERT_TRUE(wait_closed());
  wait_history(1);
  EXPECT_EQ(paste_chords(), 1u);
  EXPECT_EQ(clipboard_text(), "user's own clipboard");
  EXPECT_EQ(last_hide(1).dump(), R"({"status":"success"})");
  EXPECT_FALSE(std::filesystem::exists(recording_of(1)));
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Hello from the cloud.");
  EXPECT_EQ(entries[0].mode, "cloud");
  // A cloud transcription has no local engine to name, so the field stays unset rather than
  // holding an empty name.
  EXPECT_FALSE(entries[0].engine.has_value());
  EXPECT_EQ(entries[0].processing_ms, 0u);
  const auto log = flush_test_log();
  EXPECT_NE(log.find("Final result: [REDACTED: 4 words, 21 chars]"), std::string::npos);
  EXPECT_NE(log.find("Final transcription duration = "), std::string::npos);
  EXPECT_NE(log.find("(source=wav-batch)"), std::string::npos);
}

// Each case breaks one or two steps of the paste and names the single final state, whether the
// chord was sent, and what the clipboard holds afterwards. Text that could not be pasted stays on
// the clipboard if it can be written there; if not, the user's "before" survives and an error is
// shown instead of a notice.
TEST_F(DeliveryFixture, PasteOutcomesTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> final_state;  // last "recording-state"
    bool chord;
    std::string clipboard_after;
  };
  const std::vector<Case> cases = {
      {"focus moved",
       [this] {
         // The focus moves at the moment the delivery asks for it, so the session still starts
         // with the right target and the first check afterwards sees the other window.
         typing.focus->on_query = [this](std::size_t) {
           typing.focus->set_foreground(dictation::testing::kOtherWindow);
         };
       },
       "notice:focus-changed-copied", false, "Hello from the cloud."},
      {"paste refused", [this] { typing.output->accept_next(0); }, "notice:elevated-paste-blocked",
       true, "Hello from the cloud."},
      {"clipboard write fails", [this] { clipboard->fail_next_writes(1); }, "error:Clipboard error",
       false, "before"},
      {"focus moved and the clipboard write fails",
       [this] {
         typing.focus->on_query = [this](std::size_t) {
           typing.focus->set_foreground(dictation::testing::kOtherWindow);
         };
         clipboard->fail_next_writes(1);
       },
       "error:Clipboard error", false, "before"},
      {"clipboard guard poisoned", [this] { state->clipboard_guard.mark_poisoned(); },
       "error:Clipboard error", false, "before"},
      {"focus moved while the user's clipboard was saved",
       [this] {
         // Here the focus changes during the read that saves the user's clipboard. A focus check
         // made before that read would miss it, so the expected missing chord proves that the
         // focus is looked at again before pasting.
         clipboard->on_read(
             [this] { typing.focus->set_foreground(dictation::testing::kOtherWindow); });
       },
       "notice:focus-changed-copied", false, "Hello from the cloud."},
  };
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Hooks, foreground window and poison mark outlive a round. Without these resets a case would
    // also suffer the failure of the one before it.
    typing.focus->on_query = nullptr;
    clipboard->on_read(nullptr);
    typing.focus->set_foreground(dictation::testing::kTargetWindow);
    state->clipboard_guard.clear_poison();
    clipboard->set_external(platform::Selection::Clipboard,
                            {platform::FakeClipboard::text_item("before")});
    const std::size_t chords_before = paste_chords();
    const std::size_t states_before = states().size();
    const std::size_t hides_before = events.payloads("hide-overlay-requested").size();
    press();
    // Arranged after the press, so that the start is undisturbed and the failure strikes while the
    // text is being delivered.
    c.arrange();
    release_after(1000);
    ASSERT_TRUE(wait_closed(round));
    wait_history(round);
    typing.focus->on_query = nullptr;
    EXPECT_EQ(last_state(*c.final_state), c.final_state);
    // The outcome is the only final state: no "copied" notice beside an error, no success hide.
    const auto seen = states();
    // The first two new states are this round's "recording" and "processing". With 3 states seen
    // before, the new ones start at index 3, so the check begins at index 5.
    for (std::size_t i = states_before + 2; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], *c.final_state) << "also shown: " << seen[i];
    }
    EXPECT_EQ(events.payloads("hide-overlay-requested").size(), hides_before);
    EXPECT_EQ(paste_chords() - chords_before, c.chord ? 1u : 0u);
    // Putting the clipboard back happens after a settling delay. Waiting three times that delay
    // lets a late restore show up before the clipboard is judged.
    std::this_thread::sleep_for(clipboard_access->timing.paste_settle * 3);
    EXPECT_EQ(clipboard_text(), c.clipboard_after);
    EXPECT_EQ(history().front().text, "Hello from the cloud.");  // kept in every outcome
    // Selects the cases where the text was copied for the user without trying to paste. The
    // refused paste ends with the same clipboard text but did send a chord, so it is not held to
    // these two checks.
    if (c.clipboard_after == "Hello from the cloud." && c.chord == false) {
      EXPECT_TRUE(clipboard->writes().back().storable) << "left for the user, kept after exit";
      EXPECT_TRUE(clipboard->writes().back().items.empty()) << "no password-manager hint";
    }
  }
  // The last case leaves its read hook in place, which would go on moving the focus at the next
  // clipboard read.
  clipboard->on_read(nullptr);
  state->clipboard_guard.clear_poison();
}

// Ctrl+V reaches xterm as a bare ^V and Emacs as C-v (scroll-up): the text is typed there.
TEST_F(DeliveryFixture, ProgramsThatTakeNoPasteChordGetTheTextTyped) {
  constexpr platform::WindowId kTerminal = 0x800003;
  struct Case {
    const char* window_class;
    bool typed;
  };
  // The window class alone decides between typing and pasting here. "Sakura" is in the table to
  // show that being a terminal is not enough: it gets the chord like an ordinary editor.
  const std::vector<Case> cases{{"XTerm", true},
                                {"UXTerm", true},
                                {"URxvt", true},
                                {"Emacs", true},
                                {"Sakura", false},
                                {"Gedit", false},
                                {"kelo-text-target", false}};
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class);
    ++round;
    // Each case gets a window id of its own, 0x800004 in the first round, so that no class is
    // carried over from an earlier window.
    typing.focus->add_window(kTerminal + round, 0, 900 + static_cast<std::uint32_t>(round),
                             c.window_class);
    typing.focus->set_foreground(kTerminal + round);
    clipboard->set_external(platform::Selection::Clipboard,
                            {platform::FakeClipboard::text_item("before")});
    const std::string typed_before = typing.output->typed_text();
    const std::size_t chords_before = paste_chords();
    const std::size_t writes_before = clipboard->writes().size();
    dictate();
    ASSERT_TRUE(wait_closed(round));
    wait_history(round);
    // The fake keeps the text of all rounds in one string; cutting off the earlier length leaves
    // what this round typed. A pasted round must add nothing.
    EXPECT_EQ(typing.output->typed_text().substr(typed_before.size()),
              c.typed ? "Hello from the cloud." : "");
    EXPECT_EQ(paste_chords() - chords_before, c.typed ? 0u : 1u);
    if (c.typed) {
      EXPECT_EQ(clipboard->writes().size(), writes_before) << "the clipboard is not used";
    }
    EXPECT_EQ(last_hide(round).dump(), R"({"status":"success"})");
    std::this_thread::sleep_for(clipboard_access->timing.paste_settle * 3);
    // Holds for both ways of delivery: typing never touched the clipboard, and pasting has put it
    // back by now.
    EXPECT_EQ(clipboard_text(), "before");
  }
}

// Typing stops part-way to wait for the keys it needs next (X11's spare keycodes all carry
// characters the window may still be reading), and the user clicks into another window meanwhile:
// the rest is not typed there; the text goes to the clipboard with the notice, as when the focus
// moved before a paste.
TEST_F(DeliveryFixture, FocusMovedWhileTypingWaitedLeavesTheTextOnTheClipboard) {
  constexpr platform::WindowId kTerminal = 0x800003;
  typing.focus->add_window(kTerminal, 0, 900, "XTerm");
  typing.focus->set_foreground(kTerminal);
  clipboard->set_external(platform::Selection::Clipboard,
                          {platform::FakeClipboard::text_item("before")});
  bool moved = false;
  // Runs while the typing code waits for free keys, which is the one moment in this test when the
  // focus can change. Both the hook and the flag it sets are local, so they must outlive the
  // dictation.
  typing.output->during_wait = [&](std::size_t) {
    typing.focus->set_foreground(dictation::testing::kOtherWindow);
    moved = true;
  };
  // Lifting no modifier sends nothing, so the first call is the text: "Hello" gets through.
  typing.output->accept_next(10);
  typing.output->wait_after_next(1000ms);
  dictate();
  ASSERT_TRUE(wait_closed());
  wait_history(1);
  EXPECT_TRUE(moved);
  ASSERT_EQ(typing.output->waits().size(), 1u);
  EXPECT_GT(typing.output->waits()[0], 500ms);
  EXPECT_EQ(typing.output->typed_text(), "Hello") << "nothing typed after the wait";
  EXPECT_EQ(last_state("notice:final-copied-after-edit"), "notice:final-copied-after-edit");
  EXPECT_EQ(clipboard_text(), "Hello from the cloud.");
  EXPECT_EQ(history().front().text, "Hello from the cloud.");
  EXPECT_NE(flush_test_log().find("Final document reconciliation skipped (FocusChanged)"),
            std::string::npos);
}

// A newer session owns the keyboard, clipboard and overlay, so an older one that finishes late may
// add its text to the history and nothing else.
TEST_F(DeliveryFixture, StaleSessionTouchesNeitherKeyboardNorClipboard) {
  cloud_hangs = true;
  dictate();
  // The generation may change only once the finalizer has reached the cloud call. Bumped earlier,
  // the test could exercise a different point of the session.
  ASSERT_TRUE(wait_for_log_count("Calling final transcription from WAV", 1));
  state->session_generation.fetch_add(1);  // a newer session started meanwhile
  // Set while the cloud call still hangs, so that any later write by the old session would replace
  // "newer" and be noticed.
  clipboard->set_external(platform::Selection::Clipboard,
                          {platform::FakeClipboard::text_item("newer")});
  const auto states_before = states();
  cloud_release = true;
  ASSERT_TRUE(wait_closed());
  wait_history(1);
  EXPECT_EQ(paste_chords(), 0u);
  EXPECT_EQ(clipboard_text(), "newer");
  EXPECT_EQ(states(), states_before);
  EXPECT_TRUE(events.payloads("hide-overlay-requested").empty());
  EXPECT_NE(flush_test_log().find("Discarding stale session output"), std::string::npos);
}

// With streaming enabled the final text is typed instead of pasted. Three dictations follow one
// another: typed into the target, copied because the focus moved, and neither typed nor copied
// because the copy fails as well.
TEST_F(DeliveryFixture, KeyboardDeliveryTypesOrPreservesTheTranscript) {
  set_settings([](settings::Settings& s) { s.streaming_enabled = true; });
  dictate();
  ASSERT_TRUE(wait_closed());
  wait_history(1);
  EXPECT_EQ(typing.output->typed_text(), "Hello from the cloud.");
  EXPECT_EQ(last_hide(1).dump(), R"({"status":"success"})");

  // The user moved the focus during processing: the text goes to the clipboard with a notice.
  press();
  // The press has already recorded the target window, so this move makes the window at delivery
  // differ from the one the session started in.
  typing.focus->set_foreground(dictation::testing::kOtherWindow);
  release_after(1000);
  ASSERT_TRUE(wait_closed(2));
  wait_history(2);
  EXPECT_EQ(last_state("notice:final-copied-after-edit"), "notice:final-copied-after-edit");
  EXPECT_EQ(clipboard_text(), "Hello from the cloud.");
  EXPECT_NE(flush_test_log().find("Final document reconciliation skipped (FocusChanged)"),
            std::string::npos);

  // The same, and the copy fails too: the text is only in the history, which is an error, with
  // neither the "copied" notice nor a success hide.
  cloud_answer = std::string("Third time lucky.");
  clipboard->set_external(platform::Selection::Clipboard,
                          {platform::FakeClipboard::text_item("before")});
  typing.focus->set_foreground(dictation::testing::kTargetWindow);
  const std::size_t states_before = states().size();
  const std::size_t hides_before = events.payloads("hide-overlay-requested").size();
  press();
  typing.focus->set_foreground(dictation::testing::kOtherWindow);
  clipboard->fail_next_writes(1);
  release_after(1000);
  ASSERT_TRUE(wait_closed(3));
  wait_history(3);
  EXPECT_EQ(last_state("error:Clipboard error"), "error:Clipboard error");
  const auto seen = states();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + states_before, seen.end()),
            (std::vector<std::string>{"recording", "processing", "error:Clipboard error"}));
  EXPECT_EQ(events.payloads("hide-overlay-requested").size(), hides_before);
  EXPECT_EQ(clipboard_text(), "before");
  EXPECT_EQ(history().front().text, "Third time lucky.");
  EXPECT_NE(flush_test_log().find("[#session-3] Could not copy the safely preserved final "
                                  "transcript: "),
            std::string::npos);
}

TEST_F(DeliveryFixture, NothingIsDeliveredForSilenceOrHallucinations) {
  // The speech gate answers that the recording is silent, so the cloud must not be called at all.
  // The second half opens the gate and has the cloud return a phrase that is filtered out: the
  // call is made, but nothing is pasted or stored.
  gate_answer = false;
  dictate();
  ASSERT_TRUE(wait_closed());
  EXPECT_TRUE(cloud_calls.empty());
  EXPECT_NE(flush_test_log().find("No speech detected in recording; skipping transcription"),
            std::string::npos);

  gate_answer = true;
  cloud_answer = std::string("Subtitles by the Amara.org community");
  dictate();
  ASSERT_TRUE(wait_closed(2));
  EXPECT_EQ(paste_chords(), 0u);
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(last_hide(2).is_null());
  EXPECT_FALSE(std::filesystem::exists(recording_of(2)));
}

// Live typing under a held Alt keeps Alt up between its runs; a session that then ends without
// final text (an error, a filtered result, silence) must still press it again for the user who
// holds it, once, and Kelo's press goes up with the user's release.
TEST_F(DeliveryFixture, ALiveSessionEndingWithoutTextPressesAKeptAltAgain) {
  set_settings([](settings::Settings& s) { s.streaming_enabled = true; });
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"error", [this] { cloud_answer = util::fail("HTTP 500: upstream failure"); }},
      {"filtered", [this] { cloud_answer = std::string("Subtitles by the Amara.org community"); }},
      {"silence", [this] { gate_answer = false; }},
  };
  std::size_t closed = 0;
  for (const auto& c : cases) {
    c.arrange();
    typing.output->hold(platform::kVkLMenu);
    typing.hold_physically(platform::kVkLMenu, true);
    press();
    // Typing needs the generation of the running session, because text for an older one is dropped
    // as stale.
    const auto generation = state->session_generation.load();
    ASSERT_EQ(
        dictation::type_text_async(app, generation, "hello", dictation::TypingMode::kLivePreview),
        dictation::ReplacementOutcome::kApplied)
        << c.name;
    // Alt is still held on the physical keyboard, but Kelo has lifted it in the output to type.
    // This is the state that every ending below has to undo.
    ASSERT_TRUE(typing.output->keys_down().empty()) << c.name;
    release_after(1000);
    ASSERT_TRUE(wait_closed(++closed)) << c.name;
    // Polled because the key may go down again shortly after the session's closing is logged.
    EXPECT_TRUE(eventually([&] {
      return typing.output->keys_down() == std::set<platform::VirtualKey>{platform::kVkLMenu};
    })) << c.name;
    EXPECT_TRUE(typing.simulator->modifier_book().lock()->kept_lifted.empty()) << c.name;
    typing.hold_physically(platform::kVkLMenu, false);
    typing.simulator->on_physical_key_up(platform::kVkLMenu);
    // The finalizer may still be ending its run: the release is then its to handle.
    EXPECT_TRUE(eventually([&] { return typing.output->keys_down().empty(); })) << c.name;
    gate_answer = true;
  }
}

// A key made of spaces counts as no key, so the call is never attempted. The file gets the full
// message while the overlay shows a shorter one.
TEST_F(DeliveryFixture, FailedTranscriptionWritesTheErrorFileAndShowsTheMessage) {
  set_settings([](settings::Settings& s) { s.api_key = util::SecretString("   "); });
  dictate();
  ASSERT_TRUE(wait_closed());
  EXPECT_TRUE(cloud_calls.empty());
  const auto file = data.path() / "last_transcription_error.txt";
  EXPECT_EQ(read_file(file), "Please enter your API key in settings");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may read and write,
  // others have no access.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(last_state("error:No API key. Add one in Settings → Speech"),
            "error:No API key. Add one in Settings → Speech");
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(std::filesystem::exists(recording_of(1)));
}

// The fake never answers and is not released here, so the session can close only through the limit
// of 100 ms.
TEST_F(DeliveryFixture, CloudTimeLimitAbandonsTheCall) {
  cloud_hangs = true;
  services->timings.cloud_limit = 100ms;
  dictate();
  ASSERT_TRUE(wait_closed());
  EXPECT_NE(read_file(data.path() / "last_transcription_error.txt")
                .find("Cloud transcription timed out after "),
            std::string::npos);
}

// The fallback needs a cloud that cannot be reached, a downloaded model that can transcribe, and a
// dictation that is no edit of selected text. The three dictations lack the model, meet all
// conditions, and lack the last one.
TEST_F(DeliveryFixture, UnreachableCloudFallsBackToADownloadedLocalModel) {
  cloud_answer = util::fail("error sending request: Could not resolve host: api.openai.com");
  const auto models = data.path() / "models";
  std::filesystem::create_directories(models / "punctuation");
  { std::ofstream(models / "punctuation" / "model.int8.onnx") << "x"; }
  // Only the punctuation model: it cannot transcribe, so the cloud error stands.
  dictate();
  ASSERT_TRUE(wait_closed());
  EXPECT_TRUE(local_models.empty());
  EXPECT_NE(read_file(data.path() / "last_transcription_error.txt").find("Could not resolve host"),
            std::string::npos);

  const auto base = engines::lookup_whisper_model("base");
  ASSERT_TRUE(base.ok());
  { std::ofstream(models / base->file_name); }
  // Gives the file the size the catalogue states for the model without writing its data.
  std::filesystem::resize_file(models / base->file_name, base->size_bytes);  // sparse
  // The Parakeet setting names an engine that is not downloaded: the entry names the one that ran.
  set_settings([](settings::Settings& s) {
    s.model_name = "small";
    s.local_engine = "parakeet";
  });
  dictate();
  ASSERT_TRUE(wait_closed(2));
  // Still the first entry, although this is the second dictation: the failed one before it stored
  // nothing.
  wait_history(1);
  ASSERT_EQ(local_models, std::vector<std::string>{"base"});
  EXPECT_NE(std::find(states().begin(), states().end(),
                      "notice:Cloud unavailable — used local model instead"),
            states().end());
  const auto entry = history().front();
  EXPECT_EQ(entry.mode, "local (cloud fallback)");
  EXPECT_EQ(entry.engine, "whisper");  // the engine of the model that ran

  // An edit of selected text: the local model would type the spoken instruction over the
  // selection, so the cloud error stands and nothing reaches the target.
  const auto sent_before = typing.output->calls().size();
  press();
  *state->selected_text.lock() = "selected words";
  release_after(1200);
  ASSERT_TRUE(wait_closed(3));
  EXPECT_EQ(local_models, std::vector<std::string>{"base"});
  EXPECT_EQ(cloud_selected.back(), "selected words");
  // The closing emits the error right after its log line.
  EXPECT_TRUE(eventually([&] { return states().back().rfind("error:", 0) == 0; }))
      << states().back();
  EXPECT_EQ(typing.output->calls().size(), sent_before);
  EXPECT_EQ(history().size(), 1u);
}

// The settings under which a press starts the live worker. The finalizer loads them again, so
// changing model_name during a recording is enough to make the live result ineligible.
void select_live_parakeet(settings::Settings& s) {
  s.streaming_enabled = true;
  s.transcription_mode = "local";
  s.local_engine = "parakeet";
  s.model_name = "parakeet-v3";
}

// Decides whether the live worker's text is used or the WAV is transcribed again. Only a complete
// result that arrives in time is reused; a timeout, a worker that died, a dropped chunk or a
// changed model each lead to the WAV, and the history names the engine that produced the text.
TEST_F(DeliveryFixture, LiveParakeetHandOffTable) {
  struct Case {
    const char* name;
    LiveRun run;
    std::function<void(dictation::StreamingResult&)> result;
    std::function<void(settings::Settings&)> during_recording;  // what the finalizer then loads
    std::string line;  // the session's reason, "{g}" standing for its generation
    std::string source;
    std::vector<std::string> local_models;  // empty: the WAV was not transcribed
    bool waited;                            // a hand-off line was logged
    bool stopped;                           // the worker ended on its stop flag
    std::string text, engine;               // the history entry
  };
  auto unchanged = [](auto&) {};
  const std::vector<Case> cases = {
      {"reused",
       LiveRun::kAnswer,
       [](auto& r) { r.text = "  Live words here. "; },
       unchanged,
       "Reusing completed Parakeet streaming result",
       "streaming-reuse",
       {},
       true,
       false,
       "Live words here.",
       "parakeet"},
      {"timed out",
       LiveRun::kHang,
       unchanged,
       unchanged,
       "Streaming final handoff failed; using WAV fallback: Timed out waiting for streaming "
       "session {g}: timed out waiting on channel",
       "wav-fallback",
       {"parakeet-v3"},
       true,
       true,
       "Hello from here.",
       "parakeet"},
      {"closed without a result",
       LiveRun::kThrow,
       unchanged,
       unchanged,
       "Streaming final handoff failed; using WAV fallback: Timed out waiting for streaming "
       "session {g}: channel is empty and sending half is closed",
       "wav-fallback",
       {"parakeet-v3"},
       true,
       false,
       "Hello from here.",
       "parakeet"},
      {"not reusable",
       LiveRun::kAnswer,
       [](auto& r) {
         r.text = "Live words here.";
         r.queue_gaps = 1;
       },
       unchanged,
       "Streaming result is not reusable; using WAV fallback: streaming audio queue dropped 1 "
       "chunks",
       "wav-fallback",
       {"parakeet-v3"},
       true,
       false,
       "Hello from here.",
       "parakeet"},
      // The model was switched during the recording: the worker is stopped, never awaited (it
      // would only answer to its stop), and the WAV goes to the engine of the new model.
      {"no longer eligible",
       LiveRun::kHang,
       unchanged,
       [](settings::Settings& s) { s.model_name = "base"; },
       "",
       "wav-batch",
       {"base"},
       false,
       true,
       "Hello from here.",
       "whisper"},
  };
  // Bounds the wait for a worker that never answers, so the "timed out" case takes about this long
  // before it turns to the WAV.
  services->timings.streaming_result_wait = 3s;
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string label = "[#session-" + std::to_string(round) + "] ";
    set_settings(select_live_parakeet);
    {
      // Worker and transcription threads use these fields too, so the test changes and reads them
      // under the fixture's mutex.
      std::lock_guard lock(mutex_);
      live_result = {};
      c.result(live_result);
      local_models.clear();
    }
    live_run = c.run;
    const int stops_before = live_stops.load();
    const std::size_t gated_before = gated.size();
    // The "(source=...)" check carries no session label, so without this cut a line from an
    // earlier round could satisfy it.
    const std::size_t log_start = flush_test_log().size();
    press();
    // The worker must be running before the settings change; otherwise the start itself could load
    // the new model and no live worker would exist to stop.
    ASSERT_TRUE(wait_for_log_count(label + "Started event-driven Parakeet streaming worker", 1));
    set_settings(c.during_recording);
    release_after(1000);
    ASSERT_TRUE(wait_closed(round));
    wait_history(round);
    const auto log = flush_test_log().substr(log_start);
    std::string line = c.line;
    // One press per round keeps the generation equal to the round, so in the second case "session
    // {g}" becomes "session 2".
    if (auto at = line.find("{g}"); at != std::string::npos) {
      line.replace(at, 3, std::to_string(round));
    }
    if (!line.empty()) {
      EXPECT_NE(log.find(label + line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find(label + "Streaming final handoff") != std::string::npos, c.waited);
    EXPECT_NE(log.find("(source=" + c.source + ")"), std::string::npos);
    // The speech gate belongs to the WAV path. A reused live result passes by it, and each
    // fallback asks it once.
    EXPECT_EQ(gated.size() - gated_before, c.local_models.empty() ? 0u : 1u);
    {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(local_models, c.local_models);
    }
    EXPECT_TRUE(
        eventually([&] { return live_stops.load() - stops_before == (c.stopped ? 1 : 0); }, 5s));
    const auto entry = history().front();
    EXPECT_EQ(entry.text, c.text);
    EXPECT_EQ(entry.mode, "local");
    EXPECT_EQ(entry.engine, c.engine);
    EXPECT_FALSE(std::filesystem::exists(recording_of(round)));
  }
}

// The settings load well at the press and fail when the finalizer reads them again. The session
// must still clean up: stop the worker, end live typing, delete the recording and leave the error
// showing.
TEST_F(DeliveryFixture, SettingsFailureInTheFinalizerStopsTheWorkerAndShowsTheError) {
  set_settings(select_live_parakeet);
  live_run = LiveRun::kHang;
  const std::size_t log_start = flush_test_log().size();
  press();
  ASSERT_TRUE(wait_for_log_count("Started event-driven Parakeet streaming worker", 1));
  EXPECT_TRUE(state->live_typing_active.load());
  {
    std::lock_guard lock(mutex_);
    settings_error = "settings.json: unexpected end of input";
  }
  release_after(1000);
  // This ending does not log the total processing duration, as checked below, so the test waits
  // for the failure line instead.
  ASSERT_TRUE(wait_for_log_count("Failed to load settings", 1));
  EXPECT_EQ(last_state("error:Settings load error"), "error:Settings load error");
  EXPECT_EQ(states(),
            (std::vector<std::string>{"recording", "processing", "error:Settings load error"}));
  EXPECT_FALSE(state->live_typing_active.load());
  EXPECT_TRUE(eventually([&] { return live_stops.load() == 1; }, 5s));
  // Nothing can transcribe it any more, and nothing else would remove it.
  EXPECT_FALSE(std::filesystem::exists(recording_of(1)));
  const auto log = flush_test_log().substr(log_start);
  EXPECT_NE(
      log.find("[#session-1] Failed to load settings: settings.json: unexpected end of input"),
      std::string::npos);
  EXPECT_EQ(log.find("Total processing duration from release"), std::string::npos);
  EXPECT_TRUE(gated.empty());
  EXPECT_TRUE(local_models.empty());
  EXPECT_TRUE(events.payloads("hide-overlay-requested").empty());
}

// The configured model wins if it is downloaded. Otherwise another one that can transcribe is
// taken, with "parakeet-v3" preferred to "base" even when listed after it. The punctuation model
// is never chosen, not even when configured, and no usable model gives no choice.
TEST(FallbackModel, ChoiceTable) {
  using V = std::vector<std::string>;
  struct Case {
    V listed;
    std::string configured;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"base", "small"}, "small", "small"},      {{"base", "parakeet-v3"}, "small", "parakeet-v3"},
      {{"base", "punctuation"}, "small", "base"}, {{"punctuation", "tiny"}, "punctuation", "tiny"},
      {{"punctuation"}, "small", std::nullopt},   {{}, "base", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictation::choose_fallback_model(c.listed, c.configured), c.chosen);
  }
}

TEST(StreamingHandOff, ReusableResultTable) {
  // Builds a reusable result afresh for each case, so that a change made by one case cannot leak
  // into the next. Its session 4 matches the one asked for below.
  auto clean = [] {
    dictation::StreamingResult r;
    r.session = 4;
    r.text = "  hello there ";
    return r;
  };
  struct Case {
    std::function<void(dictation::StreamingResult&)> change;
    std::string expected;  // the text, or the reason
  } cases[] = {
      {[](auto&) {}, "hello there"},
      {[](auto& r) {
         // Both a stale session and dropped chunks are set; the expected reason shows that the
         // session is checked first.
         r.session = 3;
         r.queue_gaps = 2;
       },
       "streaming result belongs to a stale recording session"},
      {[](auto& r) { r.error = "socket closed"; }, "streaming worker degraded: socket closed"},
      {[](auto& r) { r.queue_gaps = 1; }, "streaming audio queue dropped 1 chunks"},
      {[](auto& r) { r.stats.empty_endpoints = 2; },
       "streaming recovered 2 empty endpoint decodes; authoritative WAV verification is required"},
      {[](auto& r) { r.text = " \t "; }, "streaming result is empty"},
  };
  for (const auto& c : cases) {
    auto r = clean();
    c.change(r);
    auto checked = dictation::check_streaming_result_reusable(r, 4);
    // Success and failure are folded into one string, so the table can hold the trimmed text or
    // the reason in the same column.
    EXPECT_EQ(checked ? *checked : checked.error(), c.expected);
  }
}

TEST(StreamingHandOff, WaitReportsTimeOutAndAClosedChannel) {
  // The sender stays alive through the first wait, so silence counts as a timeout. Moving it into
  // a short-lived variable destroys it and closes the channel, and the second wait then reports
  // the closed end. Both messages share their beginning and differ after the colon.
  auto [sender, receiver] = util::make_bounded_channel<dictation::StreamingResult>(1);
  auto waited = dictation::wait_for_streaming_result(receiver, 9, std::chrono::milliseconds(20));
  EXPECT_EQ(waited.error(),
            "Timed out waiting for streaming session 9: timed out waiting on channel");
  { auto gone = std::move(sender); }
  waited = dictation::wait_for_streaming_result(receiver, 9, std::chrono::milliseconds(20));
  EXPECT_EQ(
      waited.error(),
      "Timed out waiting for streaming session 9: channel is empty and sending half is closed");
}

// "layout" follows the keyboard layout, "auto" ignores it, and a known code such as "fr" overrides
// it. The unknown code "xx" gives no language and does not fall back to the layout's "de".
TEST(TranscriptionLanguage, ResolutionTable) {
  struct Case {
    std::string setting, layout, expected;
  } cases[] = {{"layout", "de", "de"},
               {"layout", "", ""},
               {"auto", "de", ""},
               {"fr", "de", "fr"},
               {"xx", "de", ""}};
  for (const auto& c : cases) {
    auto s = settings::default_settings();
    s.language = c.setting;
    EXPECT_EQ(dictation::resolve_transcription_language(s, c.layout), c.expected);
  }
}

}  // namespace
}  // namespace kelo::testing
