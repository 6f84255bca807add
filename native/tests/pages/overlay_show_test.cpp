// The overlay's shows and hides in Kelo's own view on a desktop without a compositor, where the
// window is drawn opaque: the page is marked so and hides its window at once (no fade through
// black); a preparation has the page draw while the window shows no more than its one holding
// pixel, and leaves the page as it was; a show keeps the window at that pixel until the page has
// painted the pill, then gives it the pill's shape and content. Once xcompmgr runs, the page is
// unmarked and a show is not held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pages/kelo_view_shell.h"
#include "pages/web_view_probe.h"
#include "platform/shell.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
// Xlib (through these two) last: its macros would break the headers above.
#include "pages/overlay_frames_probe.h"
#include "support/x11_query.h"

using namespace kelo;
using namespace std::chrono_literals;
namespace kt = kelo::testing;
using json = nlohmann::json;

namespace {

// The window's map state and bounding shape, sampled every 2 ms on a connection of its own.
class ShapeSampler {
 public:
  struct Sample {
    bool viewable = false;
    bool shaped = false;  // it has a bounding shape (its size is the shape's then)
    unsigned width = 0, height = 0;
  };

  explicit ShapeSampler(Window window) : window_(window), display_(XOpenDisplay(nullptr)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const Sample sample = take();
        {
          std::lock_guard lock(mutex_);
          samples_.push_back(sample);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ShapeSampler() {
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(display_);
  }

  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  Sample take() {
    Sample sample;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window_, &attributes) == 0) return sample;
    sample.viewable = attributes.map_state == IsViewable;
    sample.width = static_cast<unsigned>(attributes.width);
    sample.height = static_cast<unsigned>(attributes.height);
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    if (XShapeQueryExtents(display_, window_, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw,
                           &ch) != 0 &&
        bounding) {
      sample.shaped = true;
      sample.width = bw;
      sample.height = bh;
    }
    return sample;
  }

  Window window_;
  Display* display_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::jthread thread_;
};

bool held(const ShapeSampler::Sample& s) { return s.viewable && s.shaped && s.width <= 1; }
bool showing(const ShapeSampler::Sample& s) { return s.viewable && s.width > 8 && s.height > 8; }

constexpr char kOpaqueMark[] = "document.documentElement.classList.contains('opaque-window')";
constexpr char kPageAtRest[] = R"JS((() => {
  const pill = document.getElementById('overlay-pill');
  return { prepaint: pill.classList.contains('prepaint'), visible: pill.classList.contains('visible'),
           status: document.getElementById('overlay-status').hidden };
})())JS";

}  // namespace

TEST(OverlayWithoutCompositor, ShowsOnlyWhatItPaintedAndHidesAtOnce) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kt::TempDir dir;
  kt::use_private_xdg_folders(dir);

  auto context = kt::kelo_app_context();
  std::atomic<bool> loaded{false};
  std::atomic<int> hides{0};
  platform::DesktopShell* shell_ptr = nullptr;
  platform::ShellOptions options;
  kt::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string&) {
    if (label == "overlay" && ok) loaded = true;
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    if (invocation.command == "hide_overlay_window") {
      ++hides;
      shell_ptr->post_to_ui([&] { shell_ptr->hide_window("overlay"); });
      reply(true, "null");
    } else {
      reply(false, "Command " + invocation.command + " not allowed by ACL");
    }
  };
  auto shell = kt::create_test_shell("overlay_show_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell_ptr = shell->get();
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()))
      << "the test desktop runs without a compositor";
  for (const auto& window : context->windows) {
    if (window.label == "overlay") {
      ASSERT_TRUE((*shell)->create_window(window).ok());
    }
  }

  std::vector<std::string> problems;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
    return ok;
  };
  std::jthread driver([&](std::stop_token) {
    platform::DesktopShell& desktop = *shell_ptr;
    auto finish = [&] { desktop.request_exit(0); };
    std::string last;
    if (!check(kt::eventually([&] { return loaded.load(); }, 60s), "the page did not load")) {
      return finish();
    }
    check(kt::wait_for_page_value(desktop, "overlay", kOpaqueMark, "true", last),
          "the page is marked opaque (" + last + ")");
    kt::XQuery x;
    std::optional<Window> window;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !window && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      window = x.find_window(getpid(), "overlay");
    }
    if (!check(window.has_value(), "the overlay window was not found")) return finish();
    desktop.emit_to_pages("overlay-preferences", json{{"overlay_sounds", false},
                                                      {"overlay_sound_theme", "zen"},
                                                      {"overlay_sound_volume", 0.8},
                                                      {"overlay_show_timer", true}}
                                                     .dump());

    // A preparation: mapped, drawn, unmapped, never more on the screen than its pixel.
    {
      ShapeSampler sampler(*window);
      desktop.post_to_ui([&] { desktop.prepare_window("overlay"); });
      const bool mapped = kt::eventually(
          [&] {
            for (const auto& s : sampler.samples()) {
              if (s.viewable) return true;
            }
            return false;
          },
          30s);
      check(mapped, "a preparation maps the window");
      check(kt::eventually([&] { return !x.viewable(*window); }, 30s),
            "a preparation ends with the window unmapped");
      for (const auto& s : sampler.samples()) {
        if (s.viewable && !held(s)) {
          problems.push_back("a preparation showed " + std::to_string(s.width) + "x" +
                             std::to_string(s.height) + " of the window");
          break;
        }
      }
    }
    check(kt::wait_for_page_value(desktop, "overlay", kPageAtRest,
                                  R"({"prepaint":false,"visible":false,"status":true})", last),
          "a preparation leaves the page as it was (" + last + ")");

    // A show as the session makes it: held at its pixel, then the pill with its content.
    auto show = [&] {
      desktop.post_to_ui([&] {
        desktop.set_window_position("overlay", 200, 200);
        desktop.raise_window_topmost("overlay");
        desktop.show_window("overlay");
      });
      desktop.emit_to_pages("recording-state", json("recording").dump());
    };
    {
      ShapeSampler sampler(*window);
      kt::OverlayFrameGrabber frames(std::getenv("DISPLAY"), *window);
      show();
      const bool shown = kt::eventually(
          [&] {
            const auto all = frames.frames();
            return std::any_of(all.begin(), all.end(),
                               [](const kt::OverlayFrame& f) { return f.content(); });
          },
          30s);
      check(shown, "the pill's content came on the screen");
      const auto samples = sampler.samples();
      const auto first_mapped =
          std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.viewable; });
      check(first_mapped != samples.end() && held(*first_mapped),
            "the window is held at its pixel until the page painted");
      check(std::any_of(samples.begin(), samples.end(), showing),
            "the window takes the pill's shape");
    }

    // The hide: no fade to wait for, so the page hides its window at once.
    check(kt::wait_for_page_value(
              desktop, "overlay",
              "getComputedStyle(document.getElementById('overlay-pill')).transitionDuration",
              "\"0s\"", last),
          "no transition on an opaque window (" + last + ")");
    desktop.emit_to_pages("hide-overlay-requested", json{{"status", "success"}}.dump());
    check(kt::eventually([&] { return hides.load() == 1 && !x.viewable(*window); }, 10s),
          "the page hid its window");

    // A compositor starts: the page is unmarked, and a show is not held.
    kt::ChildProcess compositor({"xcompmgr"}, (dir / "xcompmgr.log").string());
    check(kt::wait_for_page_value(desktop, "overlay", kOpaqueMark, "false", last),
          "the page is unmarked once a compositor runs (" + last + ")");
    {
      ShapeSampler sampler(*window);
      show();
      check(kt::eventually([&] { return x.viewable(*window); }, 10s), "shown again");
      std::this_thread::sleep_for(200ms);
      const auto samples = sampler.samples();
      check(std::none_of(samples.begin(), samples.end(), held),
            "with a compositor the window is never held at a pixel");
    }
    desktop.post_to_ui([&] { desktop.hide_window("overlay"); });
    finish();
  });

  const int code = (*shell)->run([] {});
  driver.join();
  EXPECT_EQ(code, 0);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
}
