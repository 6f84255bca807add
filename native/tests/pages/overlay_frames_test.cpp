// The overlay's frames as the screen shows them, in Kelo's own WebKitGTK view under the test X
// server with a compositor: every state is drawn on a see-through window, never over what the
// state before it left (a timer chip under "processing", a two-line error under the next chip, a
// pill that moved when the status line grew).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "pages/kelo_view_shell.h"
#include "pages/overlay_probe.h"
#include "pages/web_view_probe.h"
#include "platform/shell.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"

using namespace kelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kelo::testing::Rgb;
using kelo::testing::rgb_text;
using nlohmann::json;

namespace {

// The indicator and the status box in the page, as [left, top, right, bottom] in CSS pixels (the
// test screen's scale is 1).
constexpr char kOverlayBoxes[] = R"JS((() => {
  const rect = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
  const box = document.getElementById('overlay-status');
  return { indicator: rect(document.querySelector('.overlay-indicator')), box: box.hidden ? null : rect(box) };
})())JS";

// The status text while the pill is on show (not fading out), else false.
constexpr char kShownStatus[] = R"JS((() => {
  const pill = document.getElementById('overlay-pill');
  return pill.classList.contains('visible') &&
         document.getElementById('overlay-status-text').textContent;
})())JS";

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return a.r >= 0 && b.r >= 0 && std::abs(a.r - b.r) <= tolerance &&
         std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// The status box's background, rgba(9, 9, 9, 0.66), laid once over `behind`.
Rgb box_over(const Rgb& behind) {
  auto channel = [](int under) { return static_cast<int>(std::lround(9 * 0.66 + under * 0.34)); };
  return {channel(behind.r), channel(behind.g), channel(behind.b)};
}

// A screen area a few pixels wider than the window, so the column left of it shows the screen
// behind.
constexpr int kMargin = 4;

}  // namespace

TEST(OverlayFramesInKeloView, EachStateDrawsOverNothingTheLastOneLeft) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kelo::testing::TempDir dir;
  kelo::testing::use_private_xdg_folders(dir);
  // Transparent windows need a compositor under X11.
  kelo::testing::ChildProcess compositor({"xcompmgr"}, (dir / "xcompmgr.log").string());

  auto context = kelo::testing::kelo_app_context();
  core::AppHandle app(std::make_shared<util::Runtime>());
  std::atomic<bool> loaded{false};
  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string&) {
    if (label == "overlay" && ok) loaded = true;
  };
  // The overlay hides itself only after an error's 2.5 s or a hide request: none comes here.
  options.invoke = [](platform::PageInvocation invocation, platform::InvokeReply reply) {
    reply(false, "Command " + invocation.command + " not allowed by ACL");
  };
  auto shell = kelo::testing::create_test_shell("overlay_frames_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  platform::DesktopShell* desktop = shell->get();
  const platform::WindowSpec overlay = context->windows.at(1);
  ASSERT_EQ(overlay.label, "overlay");
  ASSERT_TRUE(desktop->create_window(overlay).ok());
  app.events().set_window_emitter([desktop](const std::string& event, const json& payload) {
    desktop->emit_to_pages(event, payload.dump());
  });

  const fs::path artifacts = KELO_PAGE_ARTIFACTS;
  fs::create_directories(artifacts);
  std::vector<std::string> problems;
  std::jthread driver([&](std::stop_token) {
    auto finish = [&] { desktop->request_exit(0); };
    for (auto until = std::chrono::steady_clock::now() + 60s; !loaded;
         std::this_thread::sleep_for(25ms)) {
      if (std::chrono::steady_clock::now() > until) {
        problems.push_back("the overlay did not load");
        return finish();
      }
    }
    desktop->post_to_ui([&] { desktop->show_window("overlay"); });
    app.emit("overlay-preferences", json{{"overlay_sounds", false},
                                         {"overlay_sound_theme", "zen"},
                                         {"overlay_sound_volume", 0.8},
                                         {"overlay_show_timer", true}});
    app.emit("selection-context-active", false);
    kelo::testing::XQuery x;
    std::optional<Window> window;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !window && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      window = x.find_window(getpid(), "overlay");
    }
    if (!window) {
      problems.push_back("the overlay window was not found");
      return finish();
    }

    // Sends `state` (none: stays), waits until the page shows a status text `shows` takes and has
    // drawn it, then reads the screen: see-through around the pill and the box, the box's
    // background laid once.
    std::string last;
    using Shows = std::function<bool(const std::string&)>;
    auto check = [&](const std::string& name, const std::string& state, const Shows& shows) {
      if (!state.empty()) app.emit("recording-state", state);
      const bool shown = kelo::testing::wait_for_page(
          *desktop, "overlay", "document.getElementById('overlay-status-text').textContent",
          [&](const json& seen) { return seen.is_string() && shows(seen.get<std::string>()); },
          last);
      const bool on_show =
          kelo::testing::wait_for_page(
              *desktop, "overlay", kelo::testing::kPillOpacity,
              [](const json& seen) { return seen == "1" || seen == "fading"; }, last) &&
          last == "\"1\"";
      const bool drawn = on_show && kelo::testing::wait_until_drawn(*desktop, "overlay", last);
      const json boxes = json::parse(
          kelo::testing::evaluate_in_page(*desktop, "overlay", kOverlayBoxes).value_or("{}"),
          nullptr, false);
      int left = 0, top = 0;
      unsigned width = 0, height = 0;
      const fs::path file = artifacts / ("webkit-overlay-frames-" + name + ".png");
      if (!shown || !drawn || !boxes.is_object() || !boxes.value("box", json()).is_array() ||
          !x.root_geometry(*window, left, top, width, height) ||
          !kelo::testing::capture_screen_area(left - kMargin, top, width + 2 * kMargin, height,
                                              file)
               .empty()) {
        problems.push_back(name + ": not shown or not captured (" + last + ")");
        return;
      }
      const auto shot = kelo::testing::read_rgb_image(file, static_cast<int>(width) + 2 * kMargin,
                                                      static_cast<int>(height), dir / "rgb");
      const Rgb behind = shot.at(1, 2);
      // Page coordinates to the capture's.
      auto at = [&](double px, double py) {
        return shot.at(static_cast<int>(std::floor(px)) + kMargin,
                       static_cast<int>(std::floor(py)));
      };
      const auto ind = boxes["indicator"].get<std::vector<double>>();
      const auto box = boxes["box"].get<std::vector<double>>();
      const double ind_mid = (ind[1] + ind[3]) / 2, box_mid = (box[1] + box[3]) / 2;
      const double mid_x = (box[0] + box[2]) / 2;
      const std::pair<std::string, std::pair<double, double>> clear[] = {
          {"the window's corner", {2, 2}},
          {"left of the pill", {ind[0] - 4, ind_mid}},
          {"right of the pill", {ind[2] + 3, ind_mid}},
          {"above the pill", {mid_x, ind[1] - 4}},
          {"between the pill and the status box", {mid_x, (ind[3] + box[1]) / 2}},
          {"left of the status box", {box[0] - 4, box_mid}},
          {"right of the status box", {box[2] + 3, box_mid}},
          {"below the status box", {mid_x, box[3] + 3}},
      };
      for (const auto& [where, point] : clear) {
        const auto [px, py] = point;
        if (px < 0 || py < 0 || px >= width || py >= height) continue;
        const Rgb seen = at(px, py);
        if (!near(seen, behind, 10)) {
          problems.push_back(name + ": " + where + " shows " + rgb_text(seen) +
                             " over the screen's " + rgb_text(behind));
        }
      }
      // The box's padding: its top row in the middle, its left edge at mid-height.
      for (const auto& [px, py] :
           {std::pair{mid_x, std::floor(box[1]) + 1}, std::pair{std::floor(box[0]) + 2, box_mid}}) {
        const Rgb seen = at(px, py);
        if (!near(seen, box_over(behind), 10)) {
          problems.push_back(name + ": the status box at " + std::to_string(int(px)) + "," +
                             std::to_string(int(py)) + " shows " + rgb_text(seen) +
                             ", not its background once over the screen (" +
                             rgb_text(box_over(behind)) + ")");
        }
      }
    };

    auto text_is = [](const std::string& expected) {
      return Shows([expected](const std::string& text) { return text == expected; });
    };
    // A timer that began with the state sent from now on.
    auto new_timer = [] {
      return Shows([sent = std::chrono::steady_clock::now()](const std::string& text) {
        return kelo::testing::timer_started_since(text, sent);
      });
    };
    const std::string processing = "Обработка…";
    const std::string error = "Ошибка соединения через VPN/прокси";

    // The timer chip is drawn anew every second (two seconds in: drawn over twice); then each
    // state follows the one before it.
    app.emit("recording-state", "recording");
    check("recording", "", [](const std::string& text) {
      return kelo::testing::timer_seconds(text).value_or(0) >= 2;
    });
    check("processing", "processing", text_is(processing));
    // The page lets the error go 2.5 s after it came: a capture that outlasted them shows the
    // pill fading and is not the error's, so its findings are dropped and the error comes again,
    // after a processing drawn anew.
    for (int attempt = 1;; ++attempt) {
      const std::size_t found_before = problems.size();
      check("error", "error:Connection error via VPN/Proxy", text_is(error));
      const bool held =
          kelo::testing::evaluate_in_page(*desktop, "overlay", kShownStatus) == json(error).dump();
      if (held || attempt == 3) {
        if (!held) problems.push_back("error: the pill faded before each of 3 captures ended");
        break;
      }
      problems.resize(found_before);
      app.emit("recording-state", "recording");
      check("processing", "processing", text_is(processing));
    }
    check("next-recording", "recording", new_timer());
    check("notice", "notice:focus-changed-copied", text_is("Скопировано (фокус изменен)"));
    check("last-recording", "recording", new_timer());
    finish();
  });

  const int code = (*shell)->run([] {});
  driver.request_stop();
  driver.join();
  EXPECT_EQ(code, 0);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
}
