// setup_app with an in-memory shell, tray and keyboard hook: which failures end the start, what
// stays done before them, and that the hook reports reach the session's entry points.
#include "app/setup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/app_state.h"
#include "platform/fake/fake_keyboard_hook.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_tray.h"
#include "platform/key_codes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo;
using platform::FakeKeyboardHook;
using platform::FakeShell;
using platform::FakeTray;

namespace {

// Each test gets its own folders, runtime, shell and tray. A test calls inputs() once for each
// start it tries, while the handle and the windows carry over from one start to the next.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    // Both windows are defined invisible; start-up decides about `main`.
    for (const char* label : {"main", "overlay"}) {
      platform::WindowSpec spec;
      spec.label = label;
      spec.visible = false;
      ASSERT_TRUE(shell_.create_window(spec));
    }
  }
  void TearDown() override {
    // The warm-up job holds the handle: it must be done before the handle goes.
    EXPECT_TRUE(runtime_->shut_down(10s).empty());
  }

  app::SetupInputs inputs(std::vector<std::string> args,
                          platform::FakeKeyboardHookBehaviour behaviour = {}) {
    auto backend = std::make_unique<FakeKeyboardHook>(behaviour);
    // The hook takes ownership of the backend in the next line, so the plain pointer has to be
    // taken first. It stays valid while that hook lives, and the next inputs() call replaces both.
    backend_ = backend.get();
    hook_ = std::make_shared<dictation::KeyboardHook>(std::move(backend));
    app::SetupInputs in;
    in.args = std::move(args);
    in.tray = &tray_;
    in.hook = hook_;
    dictation::SessionEntryPoints session;
    session.hotkey_event = [this](core::AppHandle&, bool pressed) {
      (pressed ? presses_ : releases_)++;
    };
    session.escape_pressed = [](core::AppHandle&) {};
    in.session = session;
    return in;
  }

  kelo::testing::TempDir dir_;
  kelo::testing::ScopedEnv env_;
  std::shared_ptr<util::Runtime> runtime_ = std::make_shared<util::Runtime>();
  // Built from runtime_, which must therefore be declared above it.
  core::AppHandle app_{runtime_};
  FakeShell shell_;
  FakeTray tray_;
  FakeKeyboardHook* backend_ = nullptr;
  std::shared_ptr<dictation::KeyboardHook> hook_;
  // Atomic, so that the counts hold whichever thread reports the key.
  std::atomic<int> presses_{0}, releases_{0};
};

}  // namespace

TEST_F(Setup, VisibleStartRunsEveryStepAndTheHotkeyReachesTheSession) {
  auto status = app::setup_app(app_, shell_, inputs({"/usr/bin/kelo"}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(shell_.window("main").visible);
  EXPECT_EQ(shell_.window("main").focus_requests, 1);
  EXPECT_FALSE(shell_.window("overlay").visible);
  EXPECT_NE(app_.try_state<app::AppState>(), nullptr);
  EXPECT_EQ(app_.try_state<dictation::KeyboardHook>(), hook_);
  ASSERT_TRUE(backend_->running());

  auto press = [this](platform::VirtualKey key) {
    platform::KeyEvent event;
    event.key = key;
    event.down = true;
    return backend_->deliver(event);
  };
  // The modifier must go down first and passes through to other programs. The V that follows
  // completes the hotkey and is swallowed.
  EXPECT_EQ(press(platform::kVkLMenu), platform::KeyVerdict::kPass);
  EXPECT_EQ(press(0x56), platform::KeyVerdict::kSwallow) << "Alt+V is held back";
  EXPECT_EQ(presses_.load(), 1) << "Alt+V, the default hotkey, goes to the session";
}

// Three starts on one handle and one shell, and their order matters. The first must still find
// `main` hidden and no state, because the second leaves both the window shown and the state in
// place.
TEST_F(Setup, FailuresThatEndTheStartAndWhatStaysDone) {
  {
    tray_.fail_step = "menu";
    auto status = app::setup_app(app_, shell_, inputs({"kelo", "--silent"}));
    ASSERT_FALSE(status);
    EXPECT_FALSE(shell_.window("main").visible) << "a hidden start";
    EXPECT_EQ(app_.try_state<app::AppState>(), nullptr) << "the state comes after the tray";
    EXPECT_FALSE(backend_->running());
    // Cleared so that the next start gets past the tray and fails at its own step.
    tray_.fail_step.reset();
  }
  {
    // Kept in a variable because inputs() creates the hook that the next line poisons.
    auto in = inputs({"kelo"});
    dictation::mark_callback_registries_poisoned(*hook_);
    auto status = app::setup_app(app_, shell_, in);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Cancel callback registry is poisoned");
    EXPECT_TRUE(shell_.window("main").visible) << "steps before the failure stay done";
    EXPECT_NE(app_.try_state<app::AppState>(), nullptr);
    // The callbacks are registered before the hook is started, so a failed registration leaves the
    // backend stopped.
    EXPECT_FALSE(backend_->running());
  }
  {
    // The backend itself refuses to install here, and its message must come back from setup_app
    // word for word.
    platform::FakeKeyboardHookBehaviour refused;
    refused.install_error = "Failed to install global keyboard hook: no X server";
    auto status = app::setup_app(app_, shell_, inputs({"kelo", "--minimized"}, refused));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Failed to install global keyboard hook: no X server");
  }
}
