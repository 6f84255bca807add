// The real kelo program under the test X server, with private folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/kelo_env.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"

using kelo::testing::eventually;

using namespace std::chrono_literals;
using kelo::testing::ChildOptions;
using kelo::testing::ChildProcess;
using kelo::testing::kelo_log_file;
using kelo::testing::private_kelo_env;
using kelo::testing::TempDir;
using kelo::testing::XQuery;
namespace fs = std::filesystem;

class KeloLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
    ASSERT_TRUE(x_.ok());
  }
  TempDir dir_;
  XQuery x_;
};

TEST_F(KeloLaunch, HiddenStartThenSecondLaunchBringsMainForward) {
  auto env = private_kelo_env(dir_.path());
  ChildProcess first({KELO_BINARY, "--minimized"}, ChildOptions{env});
  std::optional<Window> main_window, overlay;
  ASSERT_TRUE(eventually(
      [&] {
        main_window = x_.find_window(first.pid(), "main");
        overlay = x_.find_window(first.pid(), "overlay");
        return main_window && overlay;
      },
      15s))
      << "both windows exist";
  // The hand-over is timed once the first instance has finished starting: both pages loaded.
  const auto log = kelo_log_file(dir_.path());
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = kelo::testing::read_file(log);
        return text.find("Page loaded in window main") != std::string::npos &&
               text.find("Page loaded in window overlay") != std::string::npos;
      },
      30s))
      << "both pages load";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(x_.viewable(*main_window));
  EXPECT_FALSE(x_.viewable(*overlay));

  const auto started = std::chrono::steady_clock::now();
  ChildProcess second({KELO_BINARY, "--autostart"}, ChildOptions{env});
  auto code = second.wait_for(2s);
  ASSERT_TRUE(code.has_value()) << "the second launch must end within 2 s";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  EXPECT_TRUE(eventually([&] { return x_.viewable(*main_window); }, 5s)) << "main is shown";
  EXPECT_TRUE(eventually(
      [&] {
        auto active = x_.active_window();
        return active && (x_.same_or_ancestor(*active, *main_window) ||
                          x_.same_or_ancestor(*main_window, *active));
      },
      5s))
      << "main is the active window";
  EXPECT_FALSE(x_.viewable(*overlay)) << "the overlay stays hidden";

  ::kill(first.pid(), SIGTERM);
  auto first_code = first.wait_for(10s);
  ASSERT_TRUE(first_code.has_value());
  EXPECT_EQ(*first_code, 0);
  EXPECT_NE(kelo::testing::read_file(log).find("[INFO] [App] Kelo diagnostics logging initialized"),
            std::string::npos);
}

TEST_F(KeloLaunch, AnInvalidConfiguredHotkeyIsLoggedAndStartUpGoesOn) {
  auto env = private_kelo_env(dir_.path());
  fs::create_directories(dir_ / "config" / "com.kelo.app");
  {
    std::ofstream settings(dir_ / "config" / "com.kelo.app" / "settings.json");
    settings << R"({"hotkey": "Ctrl+Enter"})";
  }
  ChildProcess kelo({KELO_BINARY, "--minimized"}, ChildOptions{env});
  const auto log = kelo_log_file(dir_.path());
  EXPECT_TRUE(eventually(
      [&] {
        return kelo::testing::read_file(log).find(
                   "[ERROR] [Hotkey] Configured hotkey is invalid; keeping the default: "
                   "Unsupported hotkey: Ctrl+Enter") != std::string::npos;
      },
      15s))
      << kelo::testing::read_file(log);
  EXPECT_TRUE(eventually([&] { return x_.find_window(kelo.pid(), "main").has_value(); }, 15s));
}

TEST_F(KeloLaunch, VisibleStartShowsOnlyMain) {
  auto env = private_kelo_env(dir_.path());
  ChildProcess kelo({KELO_BINARY, "-minimized", "--Silent"}, ChildOptions{env});  // near misses
  std::optional<Window> main_window, overlay;
  ASSERT_TRUE(eventually(
      [&] {
        main_window = x_.find_window(kelo.pid(), "main");
        overlay = x_.find_window(kelo.pid(), "overlay");
        return main_window && overlay && x_.viewable(*main_window);
      },
      15s));
  EXPECT_FALSE(x_.viewable(*overlay));
}

TEST_F(KeloLaunch, NoDisplayIsAFailureWithTheStartupLines) {
  auto env = private_kelo_env(dir_.path());
  env["DISPLAY"] = ":65000";
  env["WAYLAND_DISPLAY"] = "";
  ChildProcess kelo({KELO_BINARY}, ChildOptions{env, {}, true});
  auto code = kelo.wait_for(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0) << "a program that could not start must not report success";
  const std::string err = kelo.stderr_text();
  EXPECT_NE(err.find("Kelo failed to initialize: "), std::string::npos) << err;
  EXPECT_NE(err.find("[ERROR] [Startup] "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "com.kelo.app" / "logs")) << "no logger yet";
}

TEST_F(KeloLaunch, TrayIconAppearsInTheTray) {
  auto env = private_kelo_env(dir_.path());
  // trayer is an XEmbed tray; the indicator falls back to a status icon embedded in it.
  ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                       "--width", "120", "--height", "32", "--transparent", "false"});
  std::this_thread::sleep_for(500ms);
  ChildProcess kelo({KELO_BINARY, "--minimized"}, ChildOptions{env, {}, true});
  EXPECT_TRUE(eventually([&] { return x_.embedded_in(kelo.pid(), trayer.pid()); }, 15s))
      << "Kelo's icon is embedded in the tray";
  // Embedding the status icon once made GDK print a critical on every start.
  std::this_thread::sleep_for(500ms);
  kelo.stop();
  const std::string errors = kelo.stderr_text();
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
}

// Quit while a start-up job cannot finish (the Whisper pre-warm held on a latch in its model
// check), then launch again: the new launch must start a Kelo of its own and show its window, not
// hand over to the instance that is leaving.
TEST_F(KeloLaunch, QuitWithAJobStillRunningThenLaunchAgain) {
  ASSERT_TRUE(fs::exists(fs::path(KELO_BINARIES_DIR) / "whisper-server"))
      << "the pre-warm runs as a job only when the server program is shipped";
  // Local Whisper with a model file of the pinned size; its check opens it and waits there. The
  // later launches run without the latch.
  const auto latched =
      kelo::testing::latched_whisper_prewarm_env(dir_.path(), KELO_OPEN_LATCH_PRELOAD);
  const auto env = private_kelo_env(dir_.path());

  ChildProcess first({KELO_BINARY, "--minimized"}, ChildOptions{latched});
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "latch" / "entered"); }, 20s))
      << "the pre-warm reaches the model check";
  ASSERT_TRUE(eventually([&] { return x_.find_window(first.pid(), "main").has_value(); }, 15s));

  ::kill(first.pid(), SIGTERM);  // the same exit request as the tray's Quit
  // Launches made while the first is still leaving may reach it and end at once; the first one
  // made after it let go must start a Kelo of its own and show its settings window.
  std::unique_ptr<ChildProcess> second;
  int launches = 0, handed_over = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!second && std::chrono::steady_clock::now() < deadline) {
    auto launch =
        std::make_unique<ChildProcess>(std::vector<std::string>{KELO_BINARY}, ChildOptions{env});
    ++launches;
    std::optional<Window> main_window;
    const bool shown = eventually(
        [&] {
          if (launch->wait_for(0ms)) return true;
          main_window = x_.find_window(launch->pid(), "main");
          return main_window && x_.viewable(*main_window);
        },
        15s);
    if (auto code = launch->wait_for(0ms)) {
      if (*code == 0) ++handed_over;
      continue;
    }
    if (shown) second = std::move(launch);
  }
  ASSERT_TRUE(second) << launches << " launches, " << handed_over
                      << " handed over to the Kelo that was quitting";
  auto first_code = first.wait_for(10s);
  EXPECT_TRUE(first_code.has_value()) << "the first Kelo ends although its job never finishes";
  EXPECT_EQ(first_code.value_or(-1), 0);
  kelo::testing::write_file(dir_ / "latch" / "release", "");
}

// A launch made while the first Kelo is still starting is served once its windows exist.
TEST_F(KeloLaunch, LaunchDuringStartUpIsServedOnceTheWindowsExist) {
  auto env = private_kelo_env(dir_.path());
  ChildProcess first({KELO_BINARY, "--minimized"}, ChildOptions{env});
  // Waits until the first holds the instance lock, then launches at once.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "runtime" / "com.kelo.app.sock"); }, 15s));
  ChildProcess second({KELO_BINARY}, ChildOptions{env});
  auto code = second.wait_for(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::optional<Window> main_window;
  EXPECT_TRUE(eventually(
      [&] {
        main_window = x_.find_window(first.pid(), "main");
        return main_window && x_.viewable(*main_window);
      },
      15s))
      << "the remembered launch shows the settings window";
}
