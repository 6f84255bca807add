// Typing on a real X server (the fixture's private Xvfb with openbox, GTK text entries, Kelo's
// keyboard hook, XTest output and focus queries): text of every script, the spare keycodes, focus
// changes, the modifiers the user holds, and the focus and layout queries.
#include "x11_typing_fixture.h"

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using kelo::testing::eventually;
using kelo::testing::TextTargetProcess;
using testing::RawKeyRecorder;
using testing::X11TypingTest;
using testing::XProbe;

TEST_F(X11TypingTest, TextInEveryScriptArrivesExactly) {
  const char* texts[] = {
      "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 "
      "\xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 \xD0\xBC\xD1\x8F\xD0\xB3\xD0\xBA\xD0\xB8\xD1\x85 "
      "\xD0\x81\xD0\x96\xD0\x98\xD0\x9A.",  // Съешь же ещё этих мягких ЁЖИК.
      "Gr\xC3\xB6\xC3\x9F"
      "e, \xC3\x9C"
      "berma\xC3\x9F \xE2\x80\x94 Stra\xC3\x9F"
      "e & Co. 10\xE2\x82\xAC",
      "\xE6\x88\x91\xE4\xBB\xAC\xE4\xBB\x8A\xE5\xA4\xA9\xE4\xB8\x8B\xE5\x8D\x88"
      "\xE4\xB8\x89\xE7\x82\xB9\xE5\xBC\x80\xE4\xBC\x9A\xE3\x80\x82",  // 我们今天下午三点开会。
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD done \xF0\x9F\x8E\x89 \xE2\x9C\x93 "
      "\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80!",  // 👍🏽 done 🎉 ✓ 🚀🚀!
      "Mixed: Hello \xD0\xBC\xD0\xB8\xD1\x80 \xF0\x9F\x98\x80 ~`!@#$%^&*()_+-=[]{}|;':\",./<>?",
  };
  for (const char* text : texts) {
    start_session();
    EXPECT_EQ(type_text_guarded(*app_, generation_, text, TypingMode::kFinal),
              ReplacementOutcome::kApplied)
        << text;
    EXPECT_EQ(arrived(*a_, text), text);
    EXPECT_EQ(session_->typed_so_far.lock()->text, text);
    clear(*a_);
  }
  EXPECT_TRUE(probe_->modifiers_down().empty());
  // The spare keycodes carry nothing again once the typing has been over for a while.
  EXPECT_TRUE(eventually([&] { return probe_->empty_keycodes() == spare_before_; }, 10s));
}

TEST_F(X11TypingTest, MoreCharactersThanTheSpareKeysHoldArriveExactly) {
  // 150 different characters outside the layout: slots must take new ones along the way.
  std::u32string characters;
  for (char32_t c = 0x4E00; c < 0x4E00 + 150; ++c) characters += c;
  const std::string text = to_utf8(characters) + " " + to_utf8(characters.substr(0, 40));
  EXPECT_EQ(type_text_guarded(*app_, generation_, text, TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  EXPECT_EQ(arrived(*a_, text), text);
  EXPECT_TRUE(eventually([&] { return probe_->empty_keycodes() == spare_before_; }, 10s));
}

// A window that does not answer pings cannot say when it has read a key: time alone tells.
TEST_F(X11TypingTest, ASpareKeySlotTakesAnotherCharacterOnlyASecondAfterItsLastKey) {
  b_ = start_target("kelo-target-silent", {.no_ping = true});
  ASSERT_TRUE(eventually([&] { return b_->focus_ins() > 0; })) << b_->output();
  start_session();
  // One spare keycode left: its few slots must take new characters along the way.
  ASSERT_GE(spare_before_.size(), 2u);
  const unsigned spare = leave_one_spare_keycode();
  auto simulator = product_simulator();
  core::AppHandle app(std::make_shared<util::Runtime>());
  app.manage<SessionState>(session_);
  app.manage<KeyboardSimulator>(simulator);
  RawKeyRecorder recorder(x_->display());

  std::u32string characters;
  for (char32_t c = 0x4E00; c < 0x4E00 + 10; ++c) characters += c;
  const std::string text = to_utf8(characters);
  EXPECT_EQ(type_text_guarded(app, generation_, text, TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  EXPECT_EQ(arrived(*b_, text), text);

  // Each press of the spare keycode types the next character; a slot is the keycode with the
  // keys held for its level.
  std::map<std::set<unsigned>, std::pair<char32_t, Time>> last_use;
  std::size_t next = 0;
  std::size_t reused = 0;
  for (const auto& press : recorder.presses()) {
    if (press.keycode != spare) continue;
    ASSERT_LT(next, characters.size());
    const char32_t c = characters[next++];
    const auto before = last_use.find(press.held);
    if (before != last_use.end() && before->second.first != c) {
      ++reused;
      EXPECT_GE(press.time - before->second.second, 1000u)
          << "a slot took another character " << press.time - before->second.second
          << " ms after its last key";
    }
    last_use[press.held] = {c, press.time};
  }
  EXPECT_EQ(next, characters.size());
  EXPECT_GT(reused, 0u);
}

TEST_F(X11TypingTest, ACharacterNoKeyTypesStopsTheTypingThere) {
  EXPECT_EQ(type_text_guarded(*app_, generation_,
                              "ab\x01"
                              "cd",
                              TypingMode::kFinal),
            ReplacementOutcome::kInputDispatchFailed);
  EXPECT_EQ(arrived(*a_, "ab"), "ab");
  EXPECT_EQ(session_->typed_so_far.lock()->text, "ab");
}

TEST_F(X11TypingTest, ALivePreviewThenTheFinalTextLeavesExactlyTheFinalText) {
  EXPECT_EQ(
      type_text_guarded(*app_, generation_, "Hello, world. This is", TypingMode::kLivePreview),
      ReplacementOutcome::kApplied);
  EXPECT_EQ(arrived(*a_, "hello world this is"), "hello world this is");
  EXPECT_EQ(type_text_guarded(*app_, generation_, "Hello, world. This is \xD0\xB5\xD1\x89\xD1\x91",
                              TypingMode::kLivePreview),
            ReplacementOutcome::kApplied);
  EXPECT_EQ(arrived(*a_, "hello world this is \xD0\xB5\xD1\x89\xD0\xB5"),
            "hello world this is \xD0\xB5\xD1\x89\xD0\xB5");
  session_->is_recording = false;
  const std::string final_text = "Hello, world! This is \xD0\xB5\xD1\x89\xD1\x91 \xF0\x9F\x98\x80.";
  EXPECT_EQ(type_text_guarded(*app_, generation_, final_text, TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  EXPECT_TRUE(eventually([&] { return a_->text() == final_text; }))
      << a_->text().value_or("<no answer>");
}

// The desktop's focus queries, with the user activating another window at the n-th look.
class ActivatingFocus final : public platform::DesktopFocus {
 public:
  ActivatingFocus(std::unique_ptr<platform::DesktopFocus> real, std::size_t at,
                  std::function<void()> activate)
      : real_(std::move(real)), at_(at), activate_(std::move(activate)) {}
  platform::WindowId foreground_window() override {
    if (++queries_ == at_) activate_();
    return real_->foreground_window();
  }
  platform::WindowId top_level_window(platform::WindowId w) override {
    return real_->top_level_window(w);
  }
  std::uint32_t window_process_id(platform::WindowId w) override {
    return real_->window_process_id(w);
  }
  std::string window_class(platform::WindowId w) override { return real_->window_class(w); }
  platform::KeyboardLayout keyboard_layout() override { return real_->keyboard_layout(); }

 private:
  std::unique_ptr<platform::DesktopFocus> real_;
  std::size_t at_;
  std::size_t queries_ = 0;
  std::function<void()> activate_;
};

TEST_F(X11TypingTest, ActivatingAnotherWindowStopsTheTypingThere) {
  b_ = start_target("kelo-target-b");
  ASSERT_TRUE(eventually([&] { return b_->focus_ins() > 0; }));
  xdotool({"search", "--sync", "--name", "kelo-target-a", "windowactivate", "--sync"});
  ASSERT_TRUE(eventually([&] { return a_->focus_ins() > 1; }));

  // Looks: before typing, then before each batch. The user activates B during the fourth, so two
  // batches reach A and the third is never sent.
  auto simulator = std::make_shared<KeyboardSimulator>(
      platform::create_keyboard_output({x_->display(), ledger_}),
      std::make_unique<ActivatingFocus>(
          platform::create_desktop_focus(x_->display()), 4,
          [&] {
            xdotool({"search", "--name", "kelo-target-b", "windowactivate", "--sync"});
          }),
      nullptr);
  core::AppHandle app(std::make_shared<util::Runtime>());
  app.manage<SessionState>(session_);
  app.manage<KeyboardSimulator>(simulator);
  start_session();

  std::string text;
  for (int i = 0; text.size() < 300; ++i) text += "word" + std::to_string(i) + " ";
  EXPECT_EQ(type_text_guarded(app, generation_, text, TypingMode::kFinal),
            ReplacementOutcome::kFocusChanged);
  const std::string mirror = session_->typed_so_far.lock()->text;
  EXPECT_EQ(mirror, text.substr(0, 64));
  EXPECT_EQ(arrived(*a_, mirror), mirror);
  EXPECT_EQ(b_->text().value_or("<no answer>"), "");
  EXPECT_TRUE(session_->physical_input_detected.load());
  EXPECT_EQ(type_text_guarded(app, generation_, "more", TypingMode::kFinal),
            ReplacementOutcome::kTargetDesynchronized);
}

TEST_F(X11TypingTest, ModifiersTheUserHoldsAreLiftedAndComeBackOnlyWhileHeld) {
  xdotool({"keydown", "alt"});  // the user holds Alt
  ASSERT_TRUE(eventually([&] { return physically_held(*hook_, platform::kVkLMenu); }));
  EXPECT_EQ(type_text_guarded(*app_, generation_, "abc", TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  EXPECT_EQ(arrived(*a_, "abc"), "abc");           // typed as letters, not as Alt shortcuts
  EXPECT_FALSE(probe_->modifiers_down().empty());  // Alt is down again: the user still holds it
  xdotool({"keyup", "alt"});
  EXPECT_TRUE(eventually([&] { return probe_->modifiers_down().empty(); }));

  // Let go while Kelo had the keys lifted: they stay up. (Two held keys, both found by the one
  // look at the keyboard, in the order Kelo checks them.)
  xdotool({"keydown", "shift"});
  xdotool({"keydown", "ctrl"});
  ASSERT_TRUE(eventually([&] {
    return physically_held(*hook_, platform::kVkLControl) &&
           physically_held(*hook_, platform::kVkLShift);
  }));
  const auto released = release_held_modifiers(*simulator_);
  EXPECT_EQ(released,
            (std::vector<platform::VirtualKey>{platform::kVkLControl, platform::kVkLShift}));
  xdotool({"keyup", "ctrl"});
  xdotool({"keyup", "shift"});
  ASSERT_TRUE(eventually([&] {
    return !physically_held(*hook_, platform::kVkLControl) &&
           !physically_held(*hook_, platform::kVkLShift);
  }));
  restore_released_modifiers(*simulator_, released);
  EXPECT_TRUE(probe_->modifiers_down().empty());
}

// The user holds the hotkey (Alt+V) while live previews are typed, then the final text: the
// window must never get a lone Alt tap (a press and a release with no key between), which opens
// a program's menu bar.
TEST_F(X11TypingTest, LiveTypingUnderAHeldAltLeavesNoLoneAltTap) {
  b_ = std::make_unique<TextTargetProcess>(x_->display(), (x_->folder() / "keys.log").string(),
                                           "kelo-key-log", true);
  ASSERT_TRUE(eventually([&] { return b_->focus_ins() > 0; }));
  start_session();
  xdotool({"keydown", "alt"});
  xdotool({"keydown", "v"});  // the hotkey: held back from the window, menus kept closed
  ASSERT_TRUE(eventually([&] { return physically_held(*hook_, platform::kVkLMenu); }));
  // A session starts only once the hook has handled the hotkey's press, its menu-closing Ctrl tap
  // included; typing earlier would race that tap.
  ASSERT_TRUE(eventually([&] {
    const auto keys = b_->key_events();
    return std::find(keys.begin(), keys.end(), "release Control_L") != keys.end();
  })) << "the hook's Ctrl tap never reached the window";
  const char* previews[] = {"one", "one two", "one two three"};
  for (const char* preview : previews) {
    EXPECT_EQ(type_text_guarded(*app_, generation_, preview, TypingMode::kLivePreview),
              ReplacementOutcome::kApplied);
    EXPECT_EQ(arrived(*b_, preview), preview);
  }
  session_->is_recording = false;
  EXPECT_EQ(type_text_guarded(*app_, generation_, "One two three.", TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  EXPECT_EQ(arrived(*b_, "One two three."), "One two three.");
  xdotool({"keyup", "v"});
  xdotool({"keyup", "alt"});
  EXPECT_TRUE(eventually([&] { return probe_->modifiers_down().empty(); }));
  EXPECT_TRUE(eventually([&] {
    const auto keys = b_->key_events();
    return !keys.empty() && keys.back() == "release Alt_L";
  })) << "the window never saw Alt go up";

  const auto keys = b_->key_events();
  std::string seen;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    seen += keys[i] + "\n";
    if (i + 1 < keys.size() && keys[i] == "press Alt_L") {
      EXPECT_NE(keys[i + 1], "release Alt_L") << "a lone Alt tap at event " << i;
    }
  }
  // Typed as letters, never as Alt shortcuts.
  EXPECT_EQ(b_->text().value_or("<no answer>"), "One two three.") << seen;
}

TEST_F(X11TypingTest, FocusAndLayoutQueries) {
  const TypingTarget target = capture_foreground_target(simulator_->focus());
  ASSERT_TRUE(target.window);
  ASSERT_TRUE(target.root_window);
  EXPECT_EQ(target.process_id, static_cast<std::uint32_t>(a_->pid()));
  EXPECT_TRUE(foreground_matches_target(simulator_->focus(), target));
  EXPECT_EQ(simulator_->focus().window_class(*target.window), "Kelo_text_target");

  if (!kelo::testing::program_on_path("setxkbmap")) GTEST_SKIP() << "setxkbmap is missing";
  ASSERT_EQ(x_->run({"setxkbmap", "-layout", "us,ru"}), 0);
  EXPECT_EQ(keyboard_layout_language(simulator_->focus()), "en");
  probe_->lock_group(1);
  EXPECT_EQ(keyboard_layout_language(simulator_->focus()), "ru");
  // With the Russian group in use, Cyrillic goes through the layout's own keys.
  const std::string text = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, world!";
  EXPECT_EQ(type_text_guarded(*app_, generation_, text, TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  EXPECT_EQ(arrived(*a_, text), text);
  probe_->lock_group(0);
  ASSERT_EQ(x_->run({"setxkbmap", "-layout", "ch", "-variant", "fr"}), 0);
  EXPECT_EQ(keyboard_layout_language(simulator_->focus()), "fr");
}

}  // namespace
}  // namespace kelo::dictation
