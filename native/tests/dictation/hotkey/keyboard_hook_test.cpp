// The hotkey service over the fake hook: start-up handshake, callbacks and their failures, hotkey
// changes during a press, Escape arming, and the physical-input mark of a live session.
#include "dictation/hotkey/keyboard_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "dictation/session/session_state.h"
#include "platform/fake/fake_keyboard_hook.h"
#include "support/log_capture.h"

namespace kelo::dictation {
namespace {

using namespace platform;
using kelo::testing::flush_test_log;
using kelo::testing::wait_for_log;

constexpr VirtualKey kV = 0x56;
constexpr VirtualKey kB = 0x42;

// The event is not marked as injected, so the hook takes it for the user's own key; the test about
// Kelo's own keys sets that flag itself.
KeyEvent key(VirtualKey k, bool is_down) { return KeyEvent{k, 0, is_down, false, false}; }

// Runs the real hotkey service over a fake backend. Tests push key events in through deliver and
// read the verdict at once, while hotkey reports collect in reports_ under mutex_, so a callback
// on another thread can add to them safely.
class KeyboardHookTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)kelo::testing::test_log_folder(); }

  // A test may call this again to start afresh: the assignment destroys the previous hook, so
  // references and callback registrations from an earlier call are gone.
  KeyboardHook& make(FakeKeyboardHookBehaviour behaviour = {},
                     KeyboardHookServiceOptions options = {}) {
    auto backend = std::make_unique<FakeKeyboardHook>(behaviour);
    // The raw pointer has to be taken before the move empties backend. It does not own the fake,
    // which belongs to the service from then on.
    fake_ = backend.get();
    hook_ = std::make_unique<KeyboardHook>(std::move(backend), options);
    return *hook_;
  }

  util::Status start_recording() {
    return start_keyboard_hook(*hook_, [this](bool pressed) {
      std::lock_guard lock(mutex_);
      reports_.push_back(pressed);
    });
  }
  std::vector<bool> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  KeyVerdict deliver(VirtualKey k, bool is_down) {
    auto verdict = fake_->deliver(key(k, is_down));
    // An event without a verdict fails the test here; otherwise the kPass fallback below could
    // satisfy a check that expects kPass.
    EXPECT_TRUE(verdict.has_value());
    return verdict.value_or(KeyVerdict::kPass);
  }

  FakeKeyboardHook* fake_ = nullptr;
  std::unique_ptr<KeyboardHook> hook_;
  std::mutex mutex_;
  std::vector<bool> reports_;
};

TEST_F(KeyboardHookTest, StartsReportsPressAndReleaseAndAsksForItsGrabs) {
  make();
  ASSERT_TRUE(start_recording());
  // No hotkey was set, so the grab is the default one, Alt+V.
  EXPECT_EQ(fake_->grabs(), (std::vector<KeyGrab>{{kV, kModAlt}}));
  EXPECT_EQ(deliver(kVkLMenu, true), KeyVerdict::kPass);
  EXPECT_EQ(deliver(kV, true), KeyVerdict::kSwallow);
  // A second press with no release between is what autorepeat looks like: it is swallowed too, but
  // adds no report, so the list ends as one true and one false.
  EXPECT_EQ(deliver(kV, true), KeyVerdict::kSwallow);
  EXPECT_EQ(deliver(kV, false), KeyVerdict::kSwallow);
  EXPECT_EQ(deliver(kVkLMenu, false), KeyVerdict::kPass);
  EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
  // The hook of the Windows kind keeps menus shut with a Ctrl tap at the release.
  const auto sent = fake_->take_sent_keys();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, kVkControl);
  EXPECT_TRUE(sent[0].down);
  EXPECT_FALSE(sent[1].down);
}

TEST_F(KeyboardHookTest, StartFailuresComeBackWithTheirTexts) {
  make({.install_error = "Failed to install global keyboard hook: no X11 display"});
  EXPECT_EQ(start_recording().error(), "Failed to install global keyboard hook: no X11 display");

  // With a hook thread that never reports, only the start timeout ends the wait. It is cut to 100
  // ms to keep the test short, and the same number shows up in the error text.
  make({.never_report = true}, {.start_timeout = std::chrono::milliseconds(100)});
  EXPECT_EQ(start_recording().error(),
            "Keyboard hook initialization timed out: no report from the hook thread within 100 ms");

  make();
  mark_callback_registries_poisoned(*hook_);
  EXPECT_EQ(start_recording().error(), "Hook callback registry is poisoned");
  EXPECT_EQ(register_cancel_callback(*hook_, [] {}).error(),
            "Cancel callback registry is poisoned");
  EXPECT_EQ(register_user_input_callback(*hook_, [] {}).error(),
            "User-input callback registry is poisoned");
  // The refused start must leave the backend idle: the registry is checked before any hook thread
  // runs.
  EXPECT_FALSE(fake_->running());
}

TEST_F(KeyboardHookTest, ASecondStartOnlyReplacesTheCallback) {
  make();
  ASSERT_TRUE(start_recording());
  std::atomic<int> second{0};
  ASSERT_TRUE(start_keyboard_hook(*hook_, [&](bool) { ++second; }));
  deliver(kVkLMenu, true);
  deliver(kV, true);
  deliver(kV, false);
  // One press and one release make two calls. Both go to the second callback, and the first one,
  // which fills reports_, gets nothing.
  EXPECT_EQ(second.load(), 2);
  EXPECT_TRUE(reports().empty());
}

TEST_F(KeyboardHookTest, ReportsTheUsersKeyReleasesButNotKelosOwn) {
  make();
  std::vector<VirtualKey> released;
  ASSERT_TRUE(register_key_release_callback(*hook_, [&](VirtualKey k) { released.push_back(k); }));
  ASSERT_TRUE(start_recording());
  deliver(kVkLMenu, true);
  deliver(kV, true);
  deliver(kV, false);
  deliver(kVkLMenu, false);
  platform::KeyEvent own = key(kVkLShift, false);
  // The same kind of event as the releases above except for this flag, which alone keeps Shift out
  // of the released list.
  own.injected = true;
  (void)fake_->deliver(own);
  // The release of V is listed although the hook swallows it as part of the hotkey, and the order
  // is that of the key events.
  EXPECT_EQ(released, (std::vector<VirtualKey>{kV, kVkLMenu}));
}

TEST_F(KeyboardHookTest, ContainsCallbackFailuresAndKeepsTheCallbacks) {
  make();
  std::atomic<int> cancels{0}, inputs{0}, presses{0};
  ASSERT_TRUE(register_cancel_callback(*hook_, [&] {
    ++cancels;
    throw std::runtime_error("cancel broke");
  }));
  ASSERT_TRUE(register_user_input_callback(*hook_, [&] {
    ++inputs;
    // An int is not a std::exception, so a handler for that type alone would let this one escape.
    throw 42;
  }));
  ASSERT_TRUE(start_keyboard_hook(*hook_, [&](bool) {
    ++presses;
    throw std::runtime_error("hotkey broke");
  }));
  // Unarmed, Escape would pass through and the cancel callback would never get the chance to
  // throw.
  set_escape_cancel_armed(*hook_, true);

  // The second round proves that a callback which threw stays registered and is called again.
  for (int round = 0; round < 2; ++round) {
    deliver(kVkLMenu, true);
    EXPECT_EQ(deliver(kV, true), KeyVerdict::kSwallow);  // still handled as the hotkey
    EXPECT_EQ(deliver(kV, false), KeyVerdict::kSwallow);
    deliver(kVkLMenu, false);
    EXPECT_EQ(deliver(kVkEscape, true), KeyVerdict::kSwallow);
    deliver(kVkEscape, false);
    EXPECT_EQ(deliver(0x41, true), KeyVerdict::kPass);
    deliver(0x41, false);
  }
  // Two rounds give 2 presses plus 2 releases, so 4 hotkey calls, but one cancel and one user
  // input per round. Alt, the hotkey and the armed Escape do not count as user input; only key
  // 0x41 does.
  EXPECT_EQ(presses.load(), 4);
  EXPECT_EQ(cancels.load(), 2);
  EXPECT_EQ(inputs.load(), 2);
  const std::string log = flush_test_log();
  EXPECT_NE(log.find("[ERROR] [Hotkey] Hotkey callback panicked; the panic was contained at the "
                     "WinAPI boundary"),
            std::string::npos);
  EXPECT_NE(log.find("[ERROR] [Hotkey] Cancel callback panicked; the panic was contained at the "
                     "WinAPI boundary"),
            std::string::npos);
  EXPECT_NE(log.find("[ERROR] [Hotkey] User-input callback panicked; the panic was contained at "
                     "the OS hook boundary"),
            std::string::npos);
}

TEST_F(KeyboardHookTest, APoisonedSlotSilencesItsCallbackWithALogLine) {
  make();
  std::atomic<int> presses{0};
  ASSERT_TRUE(start_keyboard_hook(*hook_, [&](bool) { ++presses; }));
  // Poisoned only after a successful start, since a start on a poisoned registry is refused.
  mark_callback_registries_poisoned(*hook_);
  deliver(kVkLMenu, true);
  EXPECT_EQ(deliver(kV, true), KeyVerdict::kSwallow);
  deliver(kV, false);
  EXPECT_EQ(presses.load(), 0);
  EXPECT_NE(wait_for_log("Hotkey callback panicked").find("[ERROR] [Hotkey]"), std::string::npos);
}

TEST_F(KeyboardHookTest, AHotkeyChangeWhileHeldWaitsForTheRelease) {
  make();
  ASSERT_TRUE(start_recording());
  // A rejected text leaves the hotkey as it was: Alt+V still works in the press that follows.
  EXPECT_EQ(set_hotkey(*hook_, "Ctrl+Enter").error(), "Unsupported hotkey: Ctrl+Enter");

  deliver(kVkLMenu, true);
  deliver(kV, true);
  // Success here means the change was accepted, not that it is in force; the old code stays
  // current until V is released.
  ASSERT_TRUE(set_hotkey(*hook_, "Ctrl+B"));
  wait_for_log("Recording is active; hotkey change deferred until the current hotkey is released");
  EXPECT_EQ(hook_->state().current_hotkey.load(), kDefaultHotkeyCode);
  EXPECT_EQ(deliver(kV, false), KeyVerdict::kSwallow);  // the press ends on the old hotkey
  wait_for_log("Deferred hotkey change applied after the recording ended");
  deliver(kVkLMenu, false);
  EXPECT_EQ(fake_->grabs(), (std::vector<KeyGrab>{{kB, kModCtrl}}));

  EXPECT_EQ(deliver(kVkLMenu, true), KeyVerdict::kPass);
  EXPECT_EQ(deliver(kV, true), KeyVerdict::kPass);  // Alt+V is an ordinary key now
  deliver(kV, false);
  deliver(kVkLMenu, false);
  deliver(kVkLControl, true);
  EXPECT_EQ(deliver(kB, true), KeyVerdict::kSwallow);
  deliver(kB, false);
  deliver(kVkLControl, false);
  // The first pair comes from Alt+V, the second from Ctrl+B. The Alt+V press after the change adds
  // nothing.
  EXPECT_EQ(reports(), (std::vector<bool>{true, false, true, false}));

  // Not held: installed at once, and the hook is asked to refresh its grabs.
  const int refreshes = fake_->grab_refreshes();
  ASSERT_TRUE(set_hotkey(*hook_, "F9"));
  EXPECT_EQ(hook_->state().current_hotkey.load(), 0x78u);
  EXPECT_GT(fake_->grab_refreshes(), refreshes);
}

TEST_F(KeyboardHookTest, EscapeCancelsOnlyWhileArmed) {
  make();
  std::atomic<int> cancels{0};
  ASSERT_TRUE(register_cancel_callback(*hook_, [&] { ++cancels; }));
  ASSERT_TRUE(start_recording());
  EXPECT_EQ(deliver(kVkEscape, true), KeyVerdict::kPass);
  deliver(kVkEscape, false);
  set_escape_cancel_armed(*hook_, true);
  EXPECT_EQ(deliver(kVkEscape, true), KeyVerdict::kSwallow);
  deliver(kVkEscape, false);
  // Escape is grabbed without modifiers, and only while armed; before that the hotkey is the sole
  // grab.
  EXPECT_EQ(fake_->grabs(), (std::vector<KeyGrab>{{kV, kModAlt}, {kVkEscape, 0}}));
  set_escape_cancel_armed(*hook_, false);
  EXPECT_EQ(deliver(kVkEscape, true), KeyVerdict::kPass);
  // Of the three Escape presses only the middle one, made while armed, cancels.
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(KeyboardHookTest, AHookThatCannotHoldKeyUpsBackTapsCtrlAtThePress) {
  make({.can_swallow_key_ups = false});
  ASSERT_TRUE(start_recording());
  deliver(kVkLMenu, true);
  deliver(kV, true);
  auto sent = fake_->take_sent_keys();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, kVkControl);
  deliver(kV, false);
  deliver(kVkLMenu, false);
  // The tap already went out at the press, and taking the sent keys emptied the list, so a second
  // tap at the release would show up here.
  EXPECT_TRUE(fake_->take_sent_keys().empty());
}

TEST_F(KeyboardHookTest, AFailingEventLoopIsLogged) {
  make();
  ASSERT_TRUE(start_recording());
  // Start has already returned success, so the log is where this later failure becomes visible.
  fake_->fail_loop("the connection to the X server was lost");
  EXPECT_NE(
      wait_for_log("Keyboard message loop failed")
          .find("[ERROR] [Hotkey] Keyboard message loop failed: the connection to the X server "
                "was lost"),
      std::string::npos);
}

TEST(PhysicalUserInput, MarksTheLiveSessionOnceWithALogLine) {
  (void)kelo::testing::test_log_folder();
  core::AppHandle app(std::make_shared<util::Runtime>());
  on_physical_user_input(app);  // no state yet: nothing happens

  auto session = std::make_shared<SessionState>(false);
  app.manage<SessionState>(session);
  // The generation number appears in the log tag, here as #session-7.
  session->session_generation = 7;
  on_physical_user_input(app);
  EXPECT_FALSE(session->physical_input_detected.load());  // not typing live

  session->live_typing_active = true;
  on_physical_user_input(app);
  // The repeated call finds the session already marked and must not log again; the search from
  // first + 1 below checks for a second line.
  on_physical_user_input(app);
  EXPECT_TRUE(session->physical_input_detected.load());
  const std::string line =
      "[WARN] [Typing] [#session-7] Physical user input detected; stopping live text "
      "reconciliation to protect the target document";
  const std::string log = flush_test_log();
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

}  // namespace
}  // namespace kelo::dictation
