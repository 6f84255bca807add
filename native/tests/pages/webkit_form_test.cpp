// The settings form in Kelo's own WebKitGTK view with the real command table on temporary XDG
// folders: the form fills from the stored settings (its save carries them back unchanged), a real
// pointer click (XTest) on a switch reaches settings.json, and the time from showing the window to
// the filled form is measured over ten window openings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/checked_invoke.h"
#include "commands/command_table.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "pages/kelo_view_shell.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"
// Xlib last: its macros (Status, None) would rename the program's own names.
#include <X11/extensions/XTest.h>

using namespace kelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Where the first switch of the General tab (Kelo's autostart) lies in the 760 x 550 window: left
// edge of its row, and the band of heights its row can take with the fonts at hand.
constexpr int kSwitchX = 292;
constexpr int kSwitchTop = 140;
constexpr int kSwitchBottom = 240;
constexpr int kSwitchStep = 8;
constexpr int kOpenings = 10;

void click_at(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> answers;  // command, answered ok
  std::string get_settings_error;
  std::optional<Clock::time_point> awaiting_since;  // a window was shown, its form not filled
  std::vector<double> fill_ms;
  int set_settings_ok = 0;
  // The first opening's calls: command, ms from showing the window to the call and to its answer.
  std::optional<Clock::time_point> first_shown;
  std::vector<std::tuple<std::string, double, double>> first_calls;
};

}  // namespace

TEST(SettingsFormInKeloView, FillsFromTheStoredSettingsAndAClickedSwitchReachesTheFile) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kelo::testing::TempDir dir;
  for (const char* sub : {"config", "data", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);

  // Stored settings the page could not guess.
  settings::SettingsStore store;
  settings::Settings seeded = settings::default_settings();
  seeded.ui_language = "en";
  seeded.hotkey = "Ctrl+Alt+K";
  seeded.dictionary = "Kelo, commit";
  seeded.overlay_sound_theme = "rhodes";
  seeded.autostart = false;
  ASSERT_TRUE(store.save_settings(seeded).ok());
  auto settings_file = store.settings_file_path();
  ASSERT_TRUE(settings_file.ok()) << settings_file.error();

  auto context = kelo::testing::kelo_app_context();
  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  const commands::CommandTable table = commands::build_command_table();

  Recorder record;
  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    const std::string command = invocation.command;
    const auto called = Clock::now();
    bool first_opening = false;
    {
      // The form asks for the engine status first thing once it is filled.
      std::lock_guard lock(record.mutex);
      first_opening = record.fill_ms.empty();
      if (command == "get_engine_health" && record.awaiting_since) {
        record.fill_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - *record.awaiting_since)
                .count());
        record.awaiting_since.reset();
      }
    }
    auto recorded = [&record, command, called, first_opening, reply](bool ok, std::string text) {
      {
        std::lock_guard lock(record.mutex);
        if (first_opening && record.first_shown) {
          using ms = std::chrono::duration<double, std::milli>;
          record.first_calls.emplace_back(command, ms(called - *record.first_shown).count(),
                                          ms(Clock::now() - *record.first_shown).count());
        }
        record.answers.emplace_back(command, ok);
        if (command == "get_settings" && !ok) record.get_settings_error = text;
        if (command == "set_settings" && ok) ++record.set_settings_ok;
      }
      reply(ok, std::move(text));
    };
    commands::checked_invoke(context->permissions, table, app, std::move(invocation), recorded);
  };

  auto shell = kelo::testing::create_test_shell("webkit_form_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  platform::DesktopShell* shell_ptr = shell->get();
  platform::WindowSpec main_window = context->windows.at(0);
  ASSERT_EQ(main_window.label, "main");
  main_window.visible = true;

  auto wait_until = [&](auto done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(record.mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  std::string failure;
  bool skipped = false;
  std::jthread driver([&](std::stop_token) {
    for (int opening = 0; opening < kOpenings && failure.empty(); ++opening) {
      {
        std::lock_guard lock(record.mutex);
        record.awaiting_since = Clock::now();
        if (opening == 0) record.first_shown = record.awaiting_since;
      }
      shell_ptr->post_to_ui([&] {
        auto created = shell_ptr->create_window(main_window);
        if (!created.ok()) failure = "the window was not made: " + created.error();
      });
      const bool filled = wait_until(
          [&] { return !record.awaiting_since.has_value() || !record.get_settings_error.empty(); },
          90s);
      {
        std::lock_guard lock(record.mutex);
        if (!record.get_settings_error.empty()) {
          skipped = record.get_settings_error == commands::command_not_found_text("get_settings");
          if (!skipped) failure = "get_settings failed: " + record.get_settings_error;
          break;
        }
      }
      if (!filled) {
        failure = "the form was not filled within 90 s";
        break;
      }
      if (opening + 1 < kOpenings) {
        shell_ptr->post_to_ui([&] { shell_ptr->destroy_window("main"); });
        std::this_thread::sleep_for(200ms);
      }
    }
    if (failure.empty() && !skipped) {
      kelo::testing::XQuery x;
      auto window = x.ok() ? x.find_window(getpid(), "main") : std::nullopt;
      int left = 0, top = 0;
      unsigned width = 0, height = 0;
      Display* display = XOpenDisplay(nullptr);
      if (!window || !x.root_geometry(*window, left, top, width, height) || display == nullptr) {
        failure = "the main window was not found";
      } else {
        // Steps down the band until a click lands on the switch's row and the form saves.
        bool saved = false;
        for (int y = kSwitchTop; y <= kSwitchBottom && !saved; y += kSwitchStep) {
          click_at(display, left + kSwitchX, top + y);
          saved = wait_until([&] { return record.set_settings_ok > 0; }, 2s);
        }
        if (!saved) failure = "no click on the switch row led to a save";
      }
      if (display != nullptr) XCloseDisplay(display);
    }
    shell_ptr->request_exit(0);
  });

  const int code = (*shell)->run([] {});
  driver.join();
  ASSERT_EQ(code, 0);
  if (skipped) GTEST_SKIP() << "the settings command bodies are not in this build";
  ASSERT_TRUE(failure.empty()) << failure;

  auto stored = nlohmann::json::parse(kelo::testing::read_file(*settings_file));
  EXPECT_EQ(stored.at("autostart"), true) << "the clicked switch";
  EXPECT_EQ(stored.at("hotkey"), "Ctrl+Alt+K") << "the form was filled from get_settings";
  EXPECT_EQ(stored.at("dictionary"), "Kelo, commit");
  EXPECT_EQ(stored.at("overlay_sound_theme"), "rhodes");
  EXPECT_EQ(stored.at("ui_language"), "en");

  std::vector<double> times = record.fill_ms;
  ASSERT_EQ(times.size(), static_cast<size_t>(kOpenings));
  std::sort(times.begin(), times.end());
  const double median = (times[kOpenings / 2 - 1] + times[kOpenings / 2]) / 2;
  RecordProperty("window_shown_to_form_filled_median_ms", std::to_string(median));
  for (const auto& [command, at, answered] : record.first_calls) {
    std::cout << "first opening: " << command << " called at " << at << " ms, answered at "
              << answered << " ms\n";
  }
  std::cout << "window shown to form filled: median " << median << " ms of " << kOpenings
            << " openings (" << times.front() << " to " << times.back() << " ms)\n";
}
