// The selected-text capture against an in-memory clipboard: what reaches the mirror, the log and
// the overlay for each state of the session, and that the clipboard itself is never touched.
#include <gtest/gtest.h>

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

TEST(SelectionCaptureTest, StoresAnnouncesAndLogsOnlyForTheRecordingSession) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;  // none: nothing selected anywhere
    std::uint64_t current;
    bool recording;
    bool stored;
    const char* mirror;
    bool announced;
    const char* line;
  };
  const std::vector<Case> cases{
      {"a selection", "naïve café 😀", 5, true, true, "naïve café 😀", true,
       "[INFO] [Context] [#session-5] Captured selected text (12 chars)"},
      {"white space only", " \t\n", 5, true, true, " \t\n", false,
       "[INFO] [Context] [#session-5] Captured selected text (3 chars)"},
      {"nothing selected", std::nullopt, 5, true, true, "", false,
       "[INFO] [Context] [#session-5] Captured selected text (0 chars)"},
      {"a newer session started", "text", 6, true, false, "untouched", false, nullptr},
      {"the session already stopped", "text", 5, false, false, "untouched", false, nullptr},
  };
  (void)testing::test_log_folder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_shared<util::Runtime>();
    core::AppHandle app(runtime);
    auto fake = std::make_shared<FakeClipboard>();
    fake->set_external(Selection::Clipboard, {FakeClipboard::text_item("the user's clipboard")});
    if (c.primary) fake->set_external(Selection::Primary, {FakeClipboard::text_item(*c.primary)});
    app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(ClipboardAccess{fake, {}}));
    auto state = std::make_shared<SessionState>(false);
    state->session_generation = c.current;
    state->is_recording = c.recording;
    *state->selected_text.lock() = "untouched";
    app.manage<SessionState>(state);
    std::vector<nlohmann::json> events;
    app.events().listen("selection-context-active",
                        [&](const nlohmann::json& payload) { events.push_back(payload); });
    const std::string before = testing::flush_test_log();

    capture_selection_context(app, "#session-5", 5);

    EXPECT_EQ(*state->selected_text.lock(), c.mirror);
    EXPECT_EQ(events.size(), c.announced ? 1u : 0u);
    if (c.announced) {
      EXPECT_EQ(events[0], true);
    }
    const std::string log = testing::flush_test_log().substr(before.size());
    if (c.line != nullptr) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[Context]"), std::string::npos) << log;
    }
    EXPECT_TRUE(fake->writes().empty());
    EXPECT_EQ(fake->clears(), 0);
    EXPECT_EQ(fake->contents(), std::vector{FakeClipboard::text_item("the user's clipboard")});
  }
}

TEST(SelectionCaptureTest, APoisonedMirrorIsLeftAloneAndAMissingStateIsNoError) {
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  auto fake = std::make_shared<FakeClipboard>();
  fake->set_external(Selection::Primary, {FakeClipboard::text_item("selected")});
  app.manage<ClipboardAccess>(std::make_shared<ClipboardAccess>(ClipboardAccess{fake, {}}));
  capture_selection_context(app, "#session-1", 1);  // no session state yet

  auto state = std::make_shared<SessionState>(false);
  state->session_generation = 1;
  state->is_recording = true;
  state->selected_text.mark_poisoned();
  app.manage<SessionState>(state);
  int events = 0;
  app.events().listen("selection-context-active", [&](const nlohmann::json&) { ++events; });
  capture_selection_context(app, "#session-1", 1);
  EXPECT_EQ(*state->selected_text.lock(), "");
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace kelo::dictation
