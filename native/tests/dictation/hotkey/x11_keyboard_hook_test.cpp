// The hotkey on a real X server: a private Xvfb with openbox, a GTK window holding the focus, keys
// from xdotool (another program's synthetic input, as a remote-desktop server's would be) and
// Kelo's own typing through XTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "dictation/hotkey/keyboard_hook.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/private_x_server.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "platform/linux/xtest_keys.h"

using kelo::testing::eventually;
#undef Status

namespace kelo::dictation {
namespace {

using namespace std::chrono_literals;
using kelo::testing::ChildOptions;
using kelo::testing::ChildProcess;
using kelo::testing::PrivateXServer;
using kelo::testing::read_file;

// Counts what the hook reports.
struct Reports {
  std::mutex mutex;
  std::vector<bool> hotkey;
  std::atomic<int> cancels{0};
  std::atomic<int> user_input{0};
  std::vector<bool> snapshot() {
    std::lock_guard lock(mutex);
    return hotkey;
  }
};

class X11HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "openbox", "xdotool"}) {
      if (!kelo::testing::program_on_path(program)) GTEST_SKIP() << program << " is missing";
    }
    (void)kelo::testing::test_log_folder();
    x_ = std::make_unique<PrivateXServer>();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not come up";
    target_log_ = (x_->folder() / "target.log").string();
    target_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(KELO_TEST_SUPPORT_DIR) + "/kelo_key_target"},
        ChildOptions{{{"DISPLAY", x_->display()}, {"GDK_BACKEND", "x11"}}, target_log_, false});
    ASSERT_TRUE(eventually([&] { return target_output().find("focus\n") != std::string::npos; }))
        << "the target window never got the focus";
    ledger_ = std::make_shared<platform::InjectionLedger>();
  }

  void TearDown() override {
    hook_.reset();
    target_.reset();
    x_.reset();
  }

  std::string target_output() { return read_file(target_log_); }
  bool target_got(const std::string& line) {
    return target_output().find(line + "\n") != std::string::npos;
  }

  // A catch-up needs the hook thread woken and a round trip to the server: on a loaded machine
  // that takes far longer than the product's wait.
  std::unique_ptr<KeyboardHook> make_hook() {
    return std::make_unique<KeyboardHook>(
        platform::create_keyboard_hook_backend({x_->display(), ledger_}),
        KeyboardHookServiceOptions{.catch_up_limit = 5s});
  }

  void start(const std::string& hotkey = "Alt+V") {
    hook_ = make_hook();
    ASSERT_TRUE(set_hotkey(*hook_, hotkey));
    ASSERT_TRUE(register_cancel_callback(*hook_, [this] { ++reports_.cancels; }));
    ASSERT_TRUE(register_user_input_callback(*hook_, [this] { ++reports_.user_input; }));
    const util::Status started = start_keyboard_hook(*hook_, [this](bool pressed) {
      std::lock_guard lock(reports_.mutex);
      reports_.hotkey.push_back(pressed);
    });
    ASSERT_TRUE(started) << started.error();
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(x_->run(args), 0) << "xdotool failed";
  }

  // Types a marker through xdotool and waits until the window shows it and the hook has caught up
  // with the server: everything sent before has been dealt with by the X server, the hook and the
  // window (the hook and the window take keys independently).
  void settle(const std::string& marker_key, const std::string& expected_text) {
    xdotool({"key", marker_key});
    ASSERT_TRUE(eventually([&] { return target_got("text " + expected_text); })) << target_output();
    ASSERT_TRUE(catch_up_with_server(*hook_));
  }

  // Arms or disarms Escape and waits until the hook has redone its grabs on the server. A catch-up
  // asked while the hook thread is past its look at the grabs may be answered first: the second
  // one comes after that look.
  void arm_escape(bool armed) {
    set_escape_cancel_armed(*hook_, armed);
    ASSERT_TRUE(catch_up_with_server(*hook_));
    ASSERT_TRUE(catch_up_with_server(*hook_));
  }

  std::unique_ptr<PrivateXServer> x_;
  std::string target_log_;
  std::unique_ptr<ChildProcess> target_;
  std::shared_ptr<platform::InjectionLedger> ledger_;
  std::unique_ptr<KeyboardHook> hook_;
  Reports reports_;
};

// Sends keys through XTest the way Kelo's typing does, on a connection of its own.
class KeloTyping {
 public:
  KeloTyping(const std::string& display, platform::InjectionLedger& ledger)
      : display_(XOpenDisplay(display.c_str())), ledger_(ledger) {}
  ~KeloTyping() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void tap(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    platform::x11::send_xtest_key(display_, ledger_, code, true);
    platform::x11::send_xtest_key(display_, ledger_, code, false);
    XFlush(display_);
  }

 private:
  Display* display_;
  platform::InjectionLedger& ledger_;
};

TEST_F(X11HookTest, HoldingAltVReportsOnePressAndOneReleaseAndTheWindowGetsNoV) {
  start();
  xdotool({"keydown", "alt", "keydown", "v", "sleep", "0.8", "keyup", "v", "keyup", "alt"});
  ASSERT_TRUE(eventually([&] { return reports_.snapshot().size() >= 2; }));
  settle("x", "x");
  EXPECT_EQ(reports_.snapshot(), (std::vector<bool>{true, false}));
  const std::string seen = target_output();
  EXPECT_EQ(seen.find("press v\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("text v"), std::string::npos) << seen;
  EXPECT_NE(seen.find("press Alt_L\n"), std::string::npos) << seen;  // Alt itself passes
  // The Ctrl tap that keeps a menu from opening on the lone Alt release came between.
  EXPECT_NE(seen.find("press Control_L\n"), std::string::npos) << seen;
  EXPECT_EQ(reports_.user_input.load(), 1);  // the marker "x" only
}

TEST_F(X11HookTest, KelosTypingReachesTheWindowWhileTheHotkeyIsHeld) {
  start();
  KeloTyping typing(x_->display(), *ledger_);
  ASSERT_TRUE(typing.ok());
  xdotool({"keydown", "alt", "keydown", "v"});
  ASSERT_TRUE(eventually([&] { return reports_.snapshot().size() == 1; }));
  typing.tap(XK_z);  // live preview typing during the hold goes to the window, not to the hook
  ASSERT_TRUE(eventually([&] { return target_got("press z"); })) << target_output();
  xdotool({"keyup", "v", "keyup", "alt"});
  ASSERT_TRUE(eventually([&] { return reports_.snapshot().size() == 2; }));
  EXPECT_EQ(reports_.user_input.load(), 0);
}

// While the hook decides a grabbed press the X server holds every key back; a key Kelo types in
// that moment (a live preview while an autorepeat of the held hotkey waits for its verdict) must
// still reach the window once the press is swallowed, not go into the ending grab.
TEST_F(X11HookTest, KelosTypingDuringAVerdictReachesTheWindow) {
  std::atomic<bool> deciding{false};
  hook_ = make_hook();
  ASSERT_TRUE(set_hotkey(*hook_, "Alt+V"));
  const util::Status started = start_keyboard_hook(*hook_, [&](bool pressed) {
    if (!pressed) return;
    deciding = true;
    std::this_thread::sleep_for(600ms);  // a loaded machine: the verdict comes late
  });
  ASSERT_TRUE(started) << started.error();
  KeloTyping typing(x_->display(), *ledger_);
  ASSERT_TRUE(typing.ok());
  xdotool({"keydown", "alt", "keydown", "v"});
  ASSERT_TRUE(eventually([&] { return deciding.load(); }));
  typing.tap(XK_z);
  ASSERT_TRUE(eventually([&] { return target_got("press z"); })) << target_output();
  xdotool({"keyup", "v", "keyup", "alt"});
  EXPECT_FALSE(target_got("press v")) << target_output();
}

TEST_F(X11HookTest, EscapeReachesTheWindowUnlessArmed) {
  start();
  xdotool({"key", "Escape"});
  settle("a", "a");
  EXPECT_TRUE(target_got("press Escape"));
  EXPECT_EQ(reports_.cancels.load(), 0);

  arm_escape(true);
  settle("b", "ab");
  settle("c", "abc");
  const auto escapes_before = target_output().size();
  xdotool({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return reports_.cancels.load() == 1; }));
  settle("d", "abcd");
  EXPECT_EQ(target_output().find("press Escape", escapes_before), std::string::npos)
      << target_output();

  arm_escape(false);
  settle("e", "abcde");
  settle("f", "abcdef");
  xdotool({"key", "Escape"});
  settle("g", "abcdefg");
  EXPECT_NE(target_output().find("press Escape", escapes_before), std::string::npos);
  EXPECT_EQ(reports_.cancels.load(), 1);
}

TEST_F(X11HookTest, AModifierOnlyHotkeyWorks) {
  start("Alt+Shift");
  xdotool({"keydown", "alt", "keydown", "shift", "sleep", "0.3", "keyup", "shift", "keyup", "alt"});
  ASSERT_TRUE(eventually([&] { return reports_.snapshot().size() >= 2; }));
  settle("x", "x");
  EXPECT_EQ(reports_.snapshot(), (std::vector<bool>{true, false}));
  const std::string seen = target_output();
  EXPECT_EQ(seen.find("press Shift_L\n"), std::string::npos) << seen;  // the completing key
  EXPECT_NE(seen.find("press Alt_L\n"), std::string::npos) << seen;
}

TEST_F(X11HookTest, KelosOwnKeysAreNotPhysicalInputButAnotherProgramsAre) {
  start();
  KeloTyping typing(x_->display(), *ledger_);
  ASSERT_TRUE(typing.ok());
  std::thread typist([&] {
    for (int i = 0; i < 150; ++i) {
      typing.tap(i % 2 == 0 ? XK_z : XK_y);
      std::this_thread::sleep_for(4ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  xdotool({"key", "a"});
  typist.join();
  // The hook has seen every key come back once the ledger is empty.
  ASSERT_TRUE(eventually([&] { return target_got("release a") && ledger_->pending() == 0; }))
      << "notes left: " << ledger_->pending() << ", user input: " << reports_.user_input.load();
  ASSERT_TRUE(catch_up_with_server(*hook_));  // the window may have taken "a" before the hook
  EXPECT_EQ(reports_.user_input.load(), 1);
  // Every key reached the window: 150 typed and the one from xdotool. (The hook sees a key before
  // a loaded window has taken it in.)
  std::string text;
  EXPECT_TRUE(eventually([&] {
    const std::string seen = target_output();
    const auto last = seen.rfind("text ");
    if (last == std::string::npos) return false;
    text = seen.substr(last + 5, seen.find('\n', last) - last - 5);
    return text.size() == 151u;
  })) << text.size() << " characters: " << text;
}

// Once caught up, the hook's view of the keys held is the server's: no waiting for its thread.
TEST_F(X11HookTest, CaughtUpTheHookKnowsWhatTheServerHandled) {
  start();
  for (int round = 0; round < 5; ++round) {
    xdotool({"keydown", "shift"});
    ASSERT_TRUE(catch_up_with_server(*hook_));
    EXPECT_TRUE(physically_held(*hook_, platform::kVkLShift)) << round;
    xdotool({"keyup", "shift"});
    ASSERT_TRUE(catch_up_with_server(*hook_));
    EXPECT_FALSE(physically_held(*hook_, platform::kVkLShift)) << round;
  }
}

TEST_F(X11HookTest, AComboHeldByAnotherClientIsLoggedAndStillSeen) {
  start();
  std::vector<bool> second_reports;
  std::mutex second_mutex;
  auto second = make_hook();
  const util::Status started = start_keyboard_hook(*second, [&](bool pressed) {
    std::lock_guard lock(second_mutex);
    second_reports.push_back(pressed);
  });
  ASSERT_TRUE(started) << started.error();
  const std::string log = kelo::testing::wait_for_log("Alt+V is already grabbed");
  EXPECT_NE(log.find("[ERROR] [Hotkey] Failed to install global keyboard hook: Alt+V is already "
                     "grabbed by another X client"),
            std::string::npos);
  xdotool({"key", "alt+v"});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(second_mutex);
    return second_reports.size() == 2 && reports_.snapshot().size() == 2;
  }));
}

TEST(X11HookStart, WithoutAnXDisplayStartFailsNamingTheCause) {
  KeyboardHook hook(platform::create_keyboard_hook_backend({":65000", nullptr}));
  const util::Status missing = start_keyboard_hook(hook, [](bool) {});
  EXPECT_EQ(missing.error(),
            "Failed to install global keyboard hook: cannot open the X11 display \":65000\"");

  const char* saved = std::getenv("DISPLAY");
  const std::string saved_display = saved ? saved : "";
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  KeyboardHook unset(platform::create_keyboard_hook_backend({"", nullptr}));
  const util::Status status = start_keyboard_hook(unset, [](bool) {});
  if (saved) setenv("DISPLAY", saved_display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(status.error(),
            "Failed to install global keyboard hook: no X11 display (DISPLAY is not set); the "
            "hotkey needs an X11 session, and under Wayland only X11 programs can be reached");
}

}  // namespace
}  // namespace kelo::dictation
