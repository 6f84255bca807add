// The selected-text capture against an in-memory clipboard and focus queries: what reaches the
// mirror, the log and the overlay for each owner of the selection and each state of the session,
// and that the clipboard itself is never touched.
#include <gtest/gtest.h>

#include "../typing/typing_fixture.h"
#include "core/app_handle.h"
#include "dictation/clipboard/clipboard_access.h"
#include "dictation/clipboard/selection_capture.h"
#include "dictation/session/session_state.h"
#include "platform/fake/fake_clipboard.h"
#include "support/log_capture.h"

namespace kelo::dictation {
namespace {

using platform::FakeClipboard;
using platform::Selection;
namespace fixture = dictation::testing;

// Expected when the window that owns the selection does not belong to the target's program. The
// table pairs it with a line of 0 characters, so a refused selection is still stored and logged as
// an empty one.
constexpr const char* kForeign =
    "[INFO] [Context] [#session-5] The selection belongs to another window; not used as context";

// The capture is called with session number 5 in every row, so a row becomes stale through its
// state: a `current` of 6 is a newer session, and `recording` false is a session that has stopped.
// Both must leave the mirror, the events and the capture log alone.
TEST(SelectionCaptureTest, StoresAnnouncesAndLogsOnlyTheTargetsSelectionForTheRecordingSession) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;  // none: nothing selected anywhere
    // Handed to the fake only when `primary` has a value, so the 0 in the row with nothing
    // selected is never used.
    platform::WindowId owner;            // the selection's owner window
    std::uint64_t current;
    bool recording;
    // An empty string and nullptr differ: "" means the capture replaced the mirror with an empty
    // text, nullptr means it returned before writing.
    const char* mirror;  // nullptr: left as it was
    // Needs more than a non-empty mirror: the row with " \t\n" is stored and logged as 3
    // characters, yet sends no event.
    bool announced;
    // Each is searched for as a part of the log, so the level and label may be left out. An empty
    // list checks nothing by itself; the nullptr mirror covers those rows.
    std::vector<const char*> lines;
  };
  // The logged length counts characters, not bytes: "naïve café 😀" is 5 + 1 + 4 + 1 + 1 = 12
  // characters, although it takes 17 bytes in UTF-8.
  const std::vector<Case> cases{
      {"selected in the target window",
       "naïve café 😀",
       fixture::kTargetWindow,
       5,
       true,
       "naïve café 😀",
       true,
       {"[INFO] [Context] [#session-5] Captured selected text (12 chars)"}},
      {"owned by a child of the target",
       "child",
       fixture::kTargetChild,
       5,
       true,
       "child",
       true,
       {"Captured selected text (5 chars)"}},
      {"owned by another window of the target's program",
       "dialog",
       fixture::kSameAppDialog,
       5,
       true,
       "dialog",
       true,
       {"Captured selected text (6 chars)"}},
      {"selected in another program",
       "a log line from long ago",
       fixture::kOtherWindow,
       5,
       true,
       "",
       false,
       {kForeign, "Captured selected text (0 chars)"}},
      {"white space only",
       " \t\n",
       fixture::kTargetWindow,
       5,
       true,
       " \t\n",
       false,
       {"[INFO] [Context] [#session-5] Captured selected text (3 chars)"}},
      {"nothing selected",
       std::nullopt,
       0,
       5,
       true,
       "",
       false,
       {"[INFO] [Context] [#session-5] Captured selected text (0 chars)"}},
      {"a newer session started", "text", fixture::kTargetWindow, 6, true, nullptr, false, {}},
      {"the session already stopped", "text", fixture::kTargetWindow, 5, false, nullptr, false, {}},
  };
  (void)kelo::testing::test_log_folder();
  // Each row gets its own app, clipboard and session state, so a mirror or an event of one row
  // cannot satisfy the next. Only the log is shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<util::Runtime>();
    core::AppHandle app(runtime);
    fixture::TypingFixture typing;
    // The capture needs this to relate the owner window to the target; the next test shows that
    // nothing is taken without it.
    app.manage<KeyboardSimulator>(typing.simulator);
    auto fake = std::make_shared<FakeClipboard>();
    // Gives the clipboard a content of its own, so the last checks of the loop would notice if the
    // capture replaced it or read it in place of the primary selection.
    fake->set_external(Selection::Clipboard, {FakeClipboard::text_item("the user's clipboard")});
    // Without a value the primary selection stays unset, which is a different case from one that
    // holds an empty text.
    if (c.primary) {
      fake->set_external(Selection::Primary, {FakeClipboard::text_item(*c.primary)}, c.owner);
    }
    app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(ClipboardAccess{fake, {}}));
    auto state = std::make_shared<SessionState>(false);
    state->session_generation = c.current;
    state->is_recording = c.recording;
    *state->start_window.lock() = typing.target();
    *state->selected_text.lock() = "untouched";
    app.manage<SessionState>(state);
    std::vector<nlohmann::json> events;
    app.events().listen("selection-context-active",
                        [&](const nlohmann::json& payload) { events.push_back(payload); });
    // The log belongs to the whole process and only grows, so its length before the call marks
    // where this row's lines begin.
    const std::string before = kelo::testing::flush_test_log();

    capture_selection_context(app, "#session-5", 5);

    EXPECT_EQ(*state->selected_text.lock(), c.mirror != nullptr ? c.mirror : "untouched");
    // At most one event may be sent for a capture, and its payload is the bare value true, not the
    // text.
    EXPECT_EQ(events.size(), c.announced ? 1u : 0u);
    if (c.announced) {
      EXPECT_EQ(events[0], true);
    }
    const std::string log = kelo::testing::flush_test_log().substr(before.size());
    for (const char* line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << log;
    // The stale rows must not even log a capture of 0 characters, as that would look like a
    // session without a selection.
    if (c.mirror == nullptr) {
      EXPECT_EQ(log.find("Captured selected text"), std::string::npos) << log;
    }
    EXPECT_TRUE(fake->writes().empty());
    EXPECT_EQ(fake->clears(), 0);
    EXPECT_EQ(fake->contents(), std::vector{FakeClipboard::text_item("the user's clipboard")});
  }
}

// Each row removes one precondition while the rest would allow a capture: the selection is owned
// by the target window and session 5 is recording. The mirror is not seeded, so the check accepts
// an empty write as well as none.
TEST(SelectionCaptureTest, WithoutATargetOrFocusQueriesNoSelectionIsTaken) {
  struct Case {
    const char* name;
    bool target_captured;
    bool simulator;
  };
  for (const Case& c : {Case{"no window had the focus at the start", false, true},
                        Case{"no focus queries", true, false}}) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<util::Runtime>();
    core::AppHandle app(runtime);
    fixture::TypingFixture typing;
    if (c.simulator) app.manage<KeyboardSimulator>(typing.simulator);
    auto fake = std::make_shared<FakeClipboard>();
    fake->set_external(Selection::Primary, {FakeClipboard::text_item("selected")},
                       fixture::kTargetWindow);
    app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(ClipboardAccess{fake, {}}));
    auto state = std::make_shared<SessionState>(false);
    state->session_generation = 5;
    state->is_recording = true;
    // Otherwise the start window keeps its initial value, as when no window had the focus.
    if (c.target_captured) *state->start_window.lock() = typing.target();
    app.manage<SessionState>(state);
    capture_selection_context(app, "#session-5", 5);
    EXPECT_EQ(*state->selected_text.lock(), "");
  }
}

TEST(SelectionCaptureTest, APoisonedMirrorIsLeftAloneAndAMissingStateIsNoError) {
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  fixture::TypingFixture typing;
  app.manage<KeyboardSimulator>(typing.simulator);
  auto fake = std::make_shared<FakeClipboard>();
  fake->set_external(Selection::Primary, {FakeClipboard::text_item("selected")},
                     fixture::kTargetWindow);
  app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(ClipboardAccess{fake, {}}));
  // Must return quietly although the app manages no session state; a failure here would end the
  // test before the second half.
  capture_selection_context(app, "#session-1", 1);  // no session state yet

  auto state = std::make_shared<SessionState>(false);
  state->session_generation = 1;
  state->is_recording = true;
  *state->start_window.lock() = typing.target();
  // Marks the mirror as if a holder of its lock had failed. The lock can still be taken, as the
  // check below does, so the capture has to look at the mark to know that it must not write.
  state->selected_text.mark_poisoned();
  app.manage<SessionState>(state);
  int events = 0;
  // Registered after the first call, so the count covers the capture with the poisoned mirror
  // alone.
  app.events().listen("selection-context-active", [&](const nlohmann::json&) { ++events; });
  capture_selection_context(app, "#session-1", 1);
  EXPECT_EQ(*state->selected_text.lock(), "");
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace kelo::dictation
