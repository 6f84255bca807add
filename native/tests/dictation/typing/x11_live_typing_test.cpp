// Typing on a real X server while the user holds the hotkey, into a window that is slow to read
// its keys, and while typing waits for a spare keycode: what the window ends with is exactly the
// text before the dictation plus the dictation, and a window that took the focus gets nothing.
#include <atomic>
#include <thread>

#include "x11_typing_fixture.h"

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using kelo::testing::eventually;
using testing::X11TypingTest;

constexpr const char* kBefore = "KEEP-END ";

// The user holds the hotkey while live previews are typed: its own key (the V of Alt+V) is down,
// and the server drops a press of a key that is down already. Counted as typed, that character
// would make the final erase reach into the text the user had before the dictation.
TEST_F(X11TypingTest, TheHotkeysOwnKeyHeldDuringLiveTypingArrivesAndTheTextBeforeItStays) {
  const struct {
    const char* hotkey;
    std::vector<std::string> keys;  // keysym names, pressed in order
    platform::VirtualKey main_key;
    std::vector<std::string> previews;
    std::string final_text;
  } cases[] = {
      {"Alt+V",
       {"Alt_L", "v"},
       0x56,
       {"Vivid", "Vivid velvet voices", "Vivid velvet voices move over"},
       "Vivid velvet voices moved over Vienna."},
      {"Alt+B", {"Alt_L", "b"}, 0x42, {"Big blue", "Big blue boats bob"}, "Big blue boats: Bob's."},
      {"Ctrl+Space",
       {"Control_L", "space"},
       platform::kVkSpace,
       {"one two", "one two three"},
       "One, two, three."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    ASSERT_TRUE(set_hotkey(*hook_, c.hotkey));
    b_ = start_target("kelo-held-" + std::to_string(++round), {.text = kBefore});
    ASSERT_TRUE(eventually([&] { return b_->focus_ins() > 0; })) << b_->output();
    ASSERT_EQ(b_->text(), kBefore);
    start_session();
    for (const auto& key : c.keys) xdotool({"keydown", probe_->keycode(key.c_str())});
    ASSERT_TRUE(eventually([&] { return physically_held(*hook_, c.main_key); }));

    for (const auto& preview : c.previews) {
      EXPECT_EQ(type_text_guarded(*app_, generation_, preview, TypingMode::kLivePreview),
                ReplacementOutcome::kApplied);
      const std::string expected = kBefore + canonical_preview_text(preview);
      ASSERT_EQ(arrived(*b_, expected), expected);
    }
    // Released, and the final text replaces the previews, as at the end of a dictation.
    session_->is_recording = false;
    for (auto key = c.keys.rbegin(); key != c.keys.rend(); ++key) {
      xdotool({"keyup", probe_->keycode(key->c_str())});
    }
    ASSERT_TRUE(eventually([&] { return !physically_held(*hook_, c.main_key); }));
    EXPECT_EQ(type_text_guarded(*app_, generation_, c.final_text, TypingMode::kFinal),
              ReplacementOutcome::kApplied);
    const std::string expected = kBefore + c.final_text;
    EXPECT_EQ(arrived(*b_, expected), expected);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b_->text(), expected) << "nothing more arrives";
    EXPECT_TRUE(eventually([&] { return probe_->modifiers_down().empty(); }));
  }
}

// A window that takes its time over every key (a heavy program) gets live previews and then the
// final text while it is still working through the previews: it must read every Backspace and
// every character typed through a spare keycode as it was meant, however far behind it is.
TEST_F(X11TypingTest, AWindowFarBehindReadsEveryKeyAsItWasMeant) {
  b_ = start_target("kelo-slow-target", {.text = kBefore, .slow_ms = 12});
  ASSERT_TRUE(eventually([&] { return b_->focus_ins() > 0; })) << b_->output();
  // Short delays, so that on a machine of any speed the keymap would change long before the
  // window gets to the keys if typing did not wait for it.
  platform::KeyboardOutputOptions output{x_->display(), ledger_};
  output.keycode_reuse_delay = 200ms;
  output.keycode_restore_delay = 300ms;
  auto simulator =
      std::make_shared<KeyboardSimulator>(platform::create_keyboard_output(output),
                                          platform::create_desktop_focus(x_->display()), nullptr);
  core::AppHandle app(std::make_shared<util::Runtime>());
  app.manage<SessionState>(session_);
  app.manage<KeyboardSimulator>(simulator);
  start_session();

  const std::string previews[] = {
      "the quick brown fox jumps over the lazy dog forty two times",
      "the quick brown fox jumps over the lazy dog forty two times in a row and then some more",
  };
  for (const auto& preview : previews) {
    EXPECT_EQ(type_text_guarded(app, generation_, preview, TypingMode::kLivePreview),
              ReplacementOutcome::kApplied);
  }
  session_->is_recording = false;
  // Nothing in common with the previews: every character is erased.
  const std::string final_text =
      "The quick brown fox \xE2\x80\x94 na\xC3\xAFve, gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln \xE2\x80\x94 jumps over 42 \xE6\x9D\xB1\xE4\xBA\xAC dogs "
      "\xF0\x9F\x99\x82.";
  EXPECT_EQ(type_text_guarded(app, generation_, final_text, TypingMode::kFinal),
            ReplacementOutcome::kApplied);
  const std::string expected = kBefore + final_text;
  EXPECT_TRUE(eventually([&] { return b_->text(30s) == expected; }, 60s))
      << b_->text().value_or("<no answer>");
  // Once the window has read them, the spare keycodes carry nothing again.
  EXPECT_TRUE(eventually([&] { return probe_->empty_keycodes() == spare_before_; }, 20s));
}

// Typing waits for a spare keycode (every slot carries a character the window may still be
// reading) and the user clicks into another window meanwhile: the rest of the text must not go
// there. The session ends as a focus change, with what reached the first window in the mirror.
TEST_F(X11TypingTest, AWindowActivatedWhileTypingWaitsForASpareKeyGetsNothing) {
  // Both windows are silent about what they read: a slot takes another character a second after
  // its last key.
  a_.reset();
  auto first = start_target("kelo-first", {.no_ping = true});
  b_ = start_target("kelo-second", {.no_ping = true});
  ASSERT_TRUE(eventually([&] { return b_->focus_ins() > 0; }));
  xdotool({"search", "--sync", "--name", "^kelo-first$", "windowactivate", "--sync"});
  ASSERT_TRUE(eventually([&] { return first->focus_ins() > 0; }));
  // One spare keycode: its slots are used up after a few characters.
  ASSERT_GE(spare_before_.size(), 2u);
  leave_one_spare_keycode();
  auto simulator = product_simulator();
  core::AppHandle app(std::make_shared<util::Runtime>());
  app.manage<SessionState>(session_);
  app.manage<KeyboardSimulator>(simulator);
  start_session();

  // The user activates the second window as soon as the first characters arrive.
  std::atomic<bool> activated{false};
  std::thread user([&] {
    if (eventually([&] { return first->last_change().first > 0; }, 30s)) {
      x_->run({"xdotool", "search", "--name", "^kelo-second$", "windowactivate", "--sync"});
    }
    activated = true;
  });
  std::u32string characters;
  for (char32_t c = 0x4E00; c < 0x4E00 + 24; ++c) characters += c;
  const std::string text = to_utf8(characters);
  const ReplacementOutcome outcome = type_text_guarded(app, generation_, text, TypingMode::kFinal);
  user.join();
  ASSERT_TRUE(activated.load());
  EXPECT_EQ(outcome, ReplacementOutcome::kFocusChanged);
  const std::string mirror = session_->typed_so_far.lock()->text;
  EXPECT_LT(mirror.size(), text.size());
  EXPECT_EQ(text.rfind(mirror, 0), 0u) << "the mirror is what was typed: a beginning of the text";
  EXPECT_EQ(arrived(*first, mirror), mirror);
  std::this_thread::sleep_for(1500ms);  // longer than a slot's wait: nothing more is typed
  EXPECT_EQ(first->text(), mirror);
  EXPECT_EQ(b_->text(), "") << "the window that took the focus got typing";
  EXPECT_TRUE(session_->physical_input_detected.load());
}

}  // namespace
}  // namespace kelo::dictation
