// Start-up and shutdown of the real kelo program under the test X server, with private folders:
// the steps in their order, hidden starts, a fatal step, a quick and clean exit, and how long it
// takes until the hotkey works and both pages have loaded.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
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

namespace {

bool log_has(const TempDir& dir, const std::string& text) {
  return kelo::testing::read_file(kelo_log_file(dir.path())).find(text) != std::string::npos;
}

// The processes whose parent is `pid`.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stoi(line.substr(5)) == pid) out.insert(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// False once the process has ended, also while it waits, a zombie, for its new parent (the
// system's reaper, which may take seconds on a busy machine) to collect it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

class KeloStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
    ASSERT_TRUE(x_.ok());
  }
  TempDir dir_;
  XQuery x_;
};

// The thirteen steps log in their order, then the dictation warm-up starts and loads the
// voice-activity model; the figures of a start are printed for the report.
TEST_F(KeloStartup, StepsInOrderThenAQuickCleanExit) {
  auto env = private_kelo_env(dir_.path());
  const auto launched = std::chrono::steady_clock::now();
  ChildProcess kelo({KELO_BINARY, "--minimized"}, ChildOptions{env});
  std::optional<std::chrono::steady_clock::duration> hotkey_ready, pages_loaded;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!hotkey_ready && log_has(dir_, "Keyboard hook installed; the hotkey is ready")) {
          hotkey_ready = now - launched;
        }
        if (!pages_loaded && log_has(dir_, "Page loaded in window main") &&
            log_has(dir_, "Page loaded in window overlay")) {
          pages_loaded = now - launched;
        }
        return hotkey_ready && pages_loaded;
      },
      60s))
      << kelo::testing::read_file(kelo_log_file(dir_.path()));
  using ms = std::chrono::milliseconds;
  std::cout << "[ figures  ] launch to hotkey ready: "
            << std::chrono::duration_cast<ms>(*hotkey_ready).count()
            << " ms; launch to both pages loaded: "
            << std::chrono::duration_cast<ms>(*pages_loaded).count() << " ms\n";
  RecordProperty("launch_to_hotkey_ready_ms",
                 static_cast<int>(std::chrono::duration_cast<ms>(*hotkey_ready).count()));
  RecordProperty("launch_to_pages_loaded_ms",
                 static_cast<int>(std::chrono::duration_cast<ms>(*pages_loaded).count()));

  const std::string log = kelo::testing::read_file(kelo_log_file(dir_.path()));
  const char* steps[] = {
      "[INFO] [App] Kelo diagnostics logging initialized",
      "[INFO] [Startup] Settings loaded",
      "[INFO] [Startup] Hotkey Alt+V set",
      "[INFO] [Startup] Start at login disabled",
      "[INFO] [Startup] Launch arguments ask for a hidden start",
      "[INFO] [Startup] Settings window left hidden",
      "[INFO] [Startup] Tray menu",
      "[INFO] [Startup] Tray follows \"settings-changed\"",
      "[INFO] [Startup] Application state registered",
      "[INFO] [Startup] Whisper warm-up started",
      "[INFO] [Startup] Cancel callback registered",
      "[INFO] [Startup] User-input callback registered",
      "[INFO] [Startup] Keyboard hook installed; the hotkey is ready",
      "[INFO] [Startup] Dictation warm-up started",
  };
  std::size_t at = 0;
  for (const char* step : steps) {
    const auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = found + 1;
  }
  // The first dictation finds the voice-activity model loaded.
  ASSERT_TRUE(eventually(
      [&] { return log_has(dir_, "[INFO] [VAD] Voice-activity model loaded in "); }, 30s))
      << kelo::testing::read_file(kelo_log_file(dir_.path()));

  // SIGTERM is the tray's Quit from outside: the loop ends, the engines are stopped, exit 0.
  const std::set<pid_t> children = children_of(kelo.pid());
  const auto quit = std::chrono::steady_clock::now();
  ::kill(kelo.pid(), SIGTERM);
  auto code = kelo.wait_for(10s);
  const auto took = std::chrono::steady_clock::now() - quit;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(took, 2s) << "quit takes " << std::chrono::duration_cast<ms>(took).count() << " ms";
  for (pid_t child : children) {
    EXPECT_TRUE(eventually([&] { return !running(child); }, 2s)) << "child " << child << " is left";
  }
}

TEST_F(KeloStartup, EachHiddenArgumentAnywhereKeepsMainHidden) {
  for (const char* hidden : {"--autostart", "--silent"}) {
    TempDir dir;
    auto env = private_kelo_env(dir.path());
    ChildProcess kelo({KELO_BINARY, "--unknown", hidden, "last"}, ChildOptions{env});
    std::optional<Window> main_window;
    ASSERT_TRUE(eventually(
        [&] {
          main_window = x_.find_window(kelo.pid(), "main");
          return main_window.has_value() &&
                 kelo::testing::read_file(kelo_log_file(dir.path()))
                         .find("Page loaded in window main") != std::string::npos;
        },
        30s))
        << hidden;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(x_.viewable(*main_window)) << hidden;
    ::kill(kelo.pid(), SIGTERM);
    EXPECT_EQ(kelo.wait_for(10s).value_or(-1), 0);
  }
}

// A fatal step (the keyboard hook cannot be installed) ends the start with 101 and its line.
TEST_F(KeloStartup, HookThatCannotBeInstalledEndsTheStartWith101) {
  auto env = private_kelo_env(dir_.path());
  env["LD_PRELOAD"] = KELO_HOOK_REFUSAL_PRELOAD;
  env["KELO_TEST_REFUSE_XTEST_THREAD"] = "kelo-keyboard";
  ChildProcess kelo({KELO_BINARY, "--minimized"}, ChildOptions{env, {}, true});
  auto code = kelo.wait_for(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101);
  const std::string err = kelo.stderr_text();
  EXPECT_NE(err.find("Failed to setup app: Failed to install global keyboard hook: the X server "
                     "does not offer the XTEST extension"),
            std::string::npos)
      << err;
  EXPECT_TRUE(eventually(
      [&] { return log_has(dir_, "[INFO] [App] Kelo diagnostics logging initialized"); }, 5s));
  EXPECT_FALSE(log_has(dir_, "Keyboard hook installed"));
}
