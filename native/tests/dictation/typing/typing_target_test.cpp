// The typing target: capture, the focus rule (failing closed), the layout language and terminals.
#include "dictation/typing/typing_target.h"

#include <gtest/gtest.h>

#include "typing_fixture.h"

namespace kelo::dictation {
namespace {

using namespace testing;

// Checks how a typing target is captured and compared, and how layouts and window classes are
// classified. Capture and comparison run against the fixture's fake focus, where the foreground
// window is set first and then read back. The comparison is tested both on plain values and
// through the focus object, so the two paths must agree. With no foreground window, capture yields
// empty ids and process 0.
TEST(TypingTarget, CaptureTakesTheWindowItsTopLevelAndProcess) {
  TypingFixture f;
  f.focus->set_foreground(kTargetChild);
  const TypingTarget target = capture_foreground_target(*f.focus);
  EXPECT_EQ(target.window, kTargetChild);
  EXPECT_EQ(target.root_window, kTargetFrame);
  EXPECT_EQ(target.process_id, kTargetPid);

  f.focus->set_foreground(0);
  const TypingTarget none = capture_foreground_target(*f.focus);
  EXPECT_FALSE(none.window);
  EXPECT_FALSE(none.root_window);
  EXPECT_EQ(none.process_id, 0u);
}

// The top-level window decides: a sibling under the same frame matches, while a dialog of the same
// process under another frame does not. A session that captured no window accepts the other
// program's window, but no foreground window is a mismatch even then.
TEST(TypingTarget, TheFocusRuleFailsClosed) {
  const TypingTarget session{kTargetWindow, kTargetFrame, kTargetPid};
  const struct {
    const char* name;
    TypingTarget session;
    TypingTarget current;
    bool matches;
  } cases[] = {
      {"same window", session, session, true},
      {"another window of the same top-level",
       session,
       {kTargetChild, kTargetFrame, kTargetPid},
       true},
      {"another top-level of the same process",
       session,
       {kSameAppDialog, kSameAppDialogFrame, kTargetPid},
       false},
      {"another program", session, {kOtherWindow, kOtherWindow, 7}, false},
      {"no foreground window", session, {}, false},
      {"no window captured at the start", {}, {kOtherWindow, kOtherWindow, 7}, true},
      {"neither", {}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_matches(c.session, c.current), c.matches) << c.name;
    // A fresh fixture for each case, so no foreground window carries over from the one before.
    TypingFixture f;
    // Only the window id comes from the table; its frame and process come from what the fixture
    // registered. An absent id becomes 0, which the fake focus takes as no foreground window.
    f.focus->set_foreground(c.current.window.value_or(0));
    EXPECT_EQ(foreground_matches_target(*f.focus, c.session), c.matches) << c.name;
  }
}

// The variant can override the layout: "ch" gives German but "ch" with "fr" gives French, and "es"
// with "cat" gives "auto" instead of Spanish. An empty layout code falls back on the descriptive
// name, so "German (Austria)" still gives "de". A language outside the nine gives "auto".
TEST(LayoutLanguage, MapsXkbLayoutsToTheNineLanguages) {
  const struct {
    platform::KeyboardLayout layout;
    const char* language;
  } cases[] = {
      {{"us", "", "English (US)"}, "en"},
      {{"us", "dvorak", "English (Dvorak)"}, "en"},
      {{"gb", "", ""}, "en"},
      {{"de", "nodeadkeys", ""}, "de"},
      {{"at", "", ""}, "de"},
      {{"ch", "", "German (Switzerland)"}, "de"},
      {{"ch", "fr", "French (Switzerland)"}, "fr"},
      {{"ca", "", "French (Canada)"}, "fr"},
      {{"ca", "eng", "English (Canada)"}, "en"},
      {{"fr", "", ""}, "fr"},
      {{"be", "", ""}, "fr"},
      {{"es", "", ""}, "es"},
      {{"es", "cat", "Catalan"}, "auto"},
      {{"latam", "", ""}, "es"},
      {{"it", "", ""}, "it"},
      {{"br", "", ""}, "pt"},
      {{"pt", "", ""}, "pt"},
      {{"ru", "phonetic", ""}, "ru"},
      {{"tr", "", ""}, "tr"},
      {{"cn", "", ""}, "zh"},
      {{"tw", "", ""}, "zh"},
      {{"ua", "", "Ukrainian"}, "auto"},
      {{"", "", "German (Austria)"}, "de"},
      {{"", "", "Russian"}, "ru"},
      {{"", "", "Ukrainian"}, "auto"},
      {{"", "", ""}, "auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_language(c.layout), c.language)
        << c.layout.layout << "(" << c.layout.variant << ") " << c.layout.name;
  }
  // The same mapping, reached through the layout that the focus object reports.
  TypingFixture f;
  f.focus->set_layout({"ru", "", "Russian"});
  EXPECT_EQ(keyboard_layout_language(*f.focus), "ru");
}

TEST(TerminalWindowClass, KnowsTheCommonTerminalEmulators) {
  for (const char* name : {"XTerm", "Gnome-terminal", "konsole", "Alacritty", "kitty",
                           "xfce4-terminal", "URxvt", "org.wezfurlong.wezterm"}) {
    EXPECT_TRUE(is_terminal_window_class(name)) << name;
  }
  // "terminal-notes" guards against matching on the bare word "terminal", and an empty class name
  // counts as no terminal.
  for (const char* name : {"", "Gedit", "firefox", "Code", "terminal-notes"}) {
    EXPECT_FALSE(is_terminal_window_class(name)) << name;
  }
}

}  // namespace
}  // namespace kelo::dictation
