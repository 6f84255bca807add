// The overlay in Kelo's own view on a desktop without a compositor, where a transparent window is
// drawn opaque: over a window of a known colour, the overlay's pixels outside the pill must be that
// window's, not black, also beside the status box once an error shows it, a click beside the pill
// must reach the window underneath, and an error text that grows the shape shows whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"
#include "pages/kelo_view_shell.h"
#include "pages/web_view_probe.h"
#include "platform/shell.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"

using namespace kelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using kelo::testing::Rgb;
using kelo::testing::rgb_text;

namespace {

constexpr Rgb kDesktop{46, 139, 87};  // the window under the overlay

bool near(const Rgb& a, const Rgb& b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

bool dark(const Rgb& c) { return c.r >= 0 && c.r < 40 && c.g < 40 && c.b < 40; }

// A plain GTK window of one colour that counts the clicks it gets.
GtkWidget* make_backdrop(std::atomic<int>& clicks) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "backdrop");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
  gtk_window_move(GTK_WINDOW(window), 120, 120);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, kDesktop.r / 255.0, kDesktop.g / 255.0,
                                          kDesktop.b / 255.0);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(area, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<std::atomic<int>*>(data);
                     return TRUE;
                   }),
                   &clicks);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  return window;
}

// The page's boxes of the indicator and the status box, in window pixels, and whether an error is
// on show (not yet given up for the recording it covers, nor fading out).
constexpr char kParts[] = R"JS((() => {
  const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  const status = document.getElementById('overlay-status');
  return { indicator: box(document.querySelector('.overlay-indicator')),
           status: status.hidden ? null : box(status),
           error: document.getElementById('overlay-pill').classList.contains('visible') &&
                  status.classList.contains('error') };
})())JS";

// The status text and the boxes of its first, middle and last letter, while the pill is shown.
constexpr char kStatusLetters[] = R"JS((() => {
  const node = document.getElementById('overlay-status-text').firstChild;
  if (!node || !document.getElementById('overlay-pill').classList.contains('visible')) return null;
  const text = node.textContent;
  const range = document.createRange();
  const box = (i) => {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const r = range.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  };
  const first = text.search(/\S/);
  let last = text.length - 1;
  while (last > first && /\s/.test(text[last])) last -= 1;
  let middle = Math.floor((first + last) / 2);
  while (middle < last && /\s/.test(text[middle])) middle += 1;
  return first < 0 ? null : { text, first: box(first), middle: box(middle), last: box(last) };
})())JS";

// The largest red value (0 to 255) in a part of a picture: the error text is #ff5c5c, the pill
// #090909 and the desktop kDesktop.
int max_red(const fs::path& image, const json& box, const fs::path& scratch) {
  const int x = static_cast<int>(box[0].get<double>()), y = static_cast<int>(box[1].get<double>());
  const int w = std::max(1, static_cast<int>(box[2].get<double>()));
  const int h = std::max(1, static_cast<int>(box[3].get<double>()));
  const std::string area = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) +
                           "+" + std::to_string(y);
  kelo::testing::ChildProcess convert(
      {"convert", image.string(), "-crop", area, "+repage", "-channel", "R", "-separate", "-format",
       "%[fx:int(255*maxima)]", "info:"},
      kelo::testing::ChildOptions{{}, scratch.string(), false});
  if (convert.wait_for(30s) != 0) return -1;
  return std::atoi(kelo::testing::read_file(scratch).c_str());
}

}  // namespace

TEST(OverlayWithoutCompositor, ShapedToThePillForDrawingAndForThePointer) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  kelo::testing::TempDir dir;
  kelo::testing::use_private_xdg_folders(dir);

  auto context = std::make_shared<manifest::AppContext>(manifest::build_app_context(
      manifest::embedded_assets({std::string(manifest::kPageBridgeScript)})));
  std::mutex mutex;
  bool loaded = false;
  platform::DesktopShell* shell_ptr = nullptr;
  platform::ShellOptions options;
  kelo::testing::serve_embedded_pages(options, context);
  options.on_page_loaded = [&](const std::string& label, bool ok, const std::string&) {
    std::lock_guard lock(mutex);
    if (label == "overlay" && ok) loaded = true;
  };
  options.invoke = [](platform::PageInvocation invocation, platform::InvokeReply reply) {
    if (invocation.command == "hide_overlay_window") {
      reply(true, "null");  // the test keeps the window shown
    } else {
      reply(false, "Command " + invocation.command + " not allowed by ACL");
    }
  };
  auto shell = kelo::testing::create_test_shell("overlay_shape_test", std::move(options));
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell_ptr = shell->get();
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()))
      << "the test desktop runs without a compositor";
  std::atomic<int> clicks{0};
  GtkWidget* backdrop = make_backdrop(clicks);
  for (const auto& window : context->windows) {
    if (window.label != "overlay") continue;
    ASSERT_TRUE((*shell)->create_window(window).ok());
  }

  std::vector<std::string> problems;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
    return ok;
  };
  const fs::path artifacts = KELO_PAGE_ARTIFACTS;
  fs::create_directories(artifacts);

  std::jthread driver([&](std::stop_token) {
    auto& desktop = *shell_ptr;
    auto finish = [&] { desktop.request_exit(0); };
    std::string last;
    for (auto until = std::chrono::steady_clock::now() + 60s;;) {
      {
        std::lock_guard lock(mutex);
        if (loaded) break;
      }
      if (std::chrono::steady_clock::now() > until) {
        check(false, "the overlay page did not load");
        return finish();
      }
      std::this_thread::sleep_for(25ms);
    }
    desktop.post_to_ui([&] {
      desktop.set_window_position("overlay", 260, 240);
      desktop.raise_window_topmost("overlay");
    });
    desktop.emit_to_pages("recording-state", json("recording").dump());

    kelo::testing::XQuery x;
    std::optional<Window> window;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !window && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      window = x.find_window(getpid(), "overlay");
      if (window && !x.viewable(*window)) window.reset();
    }
    if (!check(window.has_value(), "the overlay window was not shown")) return finish();

    // Waits until the screen shows the pill's parts dark and the points beside them in the
    // desktop's colour; the last capture is kept. An `error` is sent, and sent again whenever the
    // page let it go (2.5 s after it came) before a capture of it ended.
    auto shaped = [&](const std::string& state, bool with_status, const std::string& error = "") {
      std::string seen;
      auto error_gone = [&] {
        if (error.empty()) return false;
        const auto now =
            json::parse(kelo::testing::evaluate_in_page(desktop, "overlay", kParts).value_or("{}"),
                        nullptr, false);
        if (now.is_object() && now.value("error", false)) return false;
        desktop.emit_to_pages("recording-state", json(error).dump());
        seen = "the error gave way before its capture ended";
        return true;
      };
      if (!error.empty()) desktop.emit_to_pages("recording-state", json(error).dump());
      const fs::path file = artifacts / ("webkit-overlay-uncomposited-" + state + ".png");
      for (auto until = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
        int left = 0, top = 0;
        unsigned width = 0, height = 0;
        if (!x.root_geometry(*window, left, top, width, height)) continue;
        const auto parts =
            json::parse(kelo::testing::evaluate_in_page(desktop, "overlay", kParts).value_or("{}"),
                        nullptr, false);
        if (!parts.is_object() || !parts.contains("indicator")) continue;
        if (with_status && parts["status"].is_null()) continue;
        if (!kelo::testing::capture_screen_area(left, top, width, height, file).empty()) continue;
        if (error_gone()) continue;
        auto at = [&](double px, double py) {
          return kelo::testing::pixel_of(file, static_cast<int>(px), static_cast<int>(py),
                                         dir / "pixel.txt");
        };
        const auto& indicator = parts["indicator"];
        const double ix = indicator[0], iy = indicator[1], iw = indicator[2], ih = indicator[3];
        const Rgb corner = at(2, 2);
        const Rgb beside_indicator = at(ix / 2, iy + ih / 2);
        const Rgb inside_indicator = at(ix + iw - 12, iy + ih / 2);
        bool ok =
            near(corner, kDesktop) && near(beside_indicator, kDesktop) && dark(inside_indicator);
        seen = "corner " + rgb_text(corner) + ", beside the indicator " +
               rgb_text(beside_indicator) + ", inside it " + rgb_text(inside_indicator);
        if (with_status) {
          const auto& status = parts["status"];
          const double sx = status[0], sy = status[1], sh = status[3];
          const Rgb beside_status = at(sx - 4, sy + sh / 2);
          const Rgb in_status = at(sx + 3, sy + sh / 2);
          ok = ok && near(beside_status, kDesktop) && dark(in_status);
          seen +=
              ", beside the status " + rgb_text(beside_status) + ", in it " + rgb_text(in_status);
        }
        if (ok) return true;
      }
      return check(false, state + ": " + seen);
    };

    shaped("recording", false);
    shaped("error", true, "error:Microphone start error");

    // The pointer: a click beside the pill reaches the window underneath, one on the pill not.
    int left = 0, top = 0;
    unsigned width = 0, height = 0;
    if (x.root_geometry(*window, left, top, width, height)) {
      auto click_at = [&](int px, int py) {
        kelo::testing::ChildProcess xdotool(
            {"xdotool", "mousemove", std::to_string(px), std::to_string(py), "click", "1"});
        xdotool.wait_for(30s);
      };
      const int before = clicks.load();
      click_at(left + 2, top + 2);
      for (auto until = std::chrono::steady_clock::now() + 10s;
           clicks.load() == before && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(25ms);
      }
      check(clicks.load() == before + 1, "a click beside the pill reached the window underneath");
      click_at(left + static_cast<int>(width) / 2, top + 10);
      std::this_thread::sleep_for(500ms);
      check(clicks.load() == before + 1, "a click on the pill stayed with the overlay");
    }

    // A status text that grows the shape after it was drawn (the short processing text, then a
    // longer error a moment later) shows whole on screen, in every language: its first and its
    // last letter show, not only its middle. A loaded machine may show the new frame late (its
    // middle letter not on screen yet when the error goes, 2.5 s after it came): then the
    // sequence is sent again.
    // Each language twice: whether the frame or the shape reaches the window first varies.
    for (const std::string language : {"ru", "en", "de", "es", "fr", "it", "zh", "pt", "tr", "ru",
                                       "en", "de", "es", "fr", "it", "zh", "pt", "tr"}) {
      kelo::testing::evaluate_in_page(
          desktop, "overlay", "localStorage.setItem('kelo_ui_lang', '" + language + "'); 1");
      std::string seen = "no error on show";
      bool whole = false, cut = false;
      const fs::path file = artifacts / ("webkit-overlay-uncomposited-error-" + language + ".png");
      for (int attempt = 0; attempt < 4 && !whole && !cut; ++attempt) {
        desktop.emit_to_pages("recording-state", json("recording").dump());
        std::this_thread::sleep_for(300ms);
        desktop.emit_to_pages("recording-state", json("processing").dump());
        std::this_thread::sleep_for(60ms);
        desktop.emit_to_pages("recording-state", json("error:Local model not downloaded").dump());
        bool middle_shown = false;
        for (auto until = std::chrono::steady_clock::now() + 2s;
             !whole && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
          int l = 0, t = 0;
          unsigned w = 0, h = 0;
          if (!x.root_geometry(*window, l, t, w, h)) continue;
          const auto letters = json::parse(
              kelo::testing::evaluate_in_page(desktop, "overlay", kStatusLetters).value_or("null"),
              nullptr, false);
          if (!letters.is_object()) continue;
          if (!kelo::testing::capture_screen_area(l, t, w, h, file).empty()) continue;
          const int first = max_red(file, letters["first"], dir / "red.txt");
          const int middle = max_red(file, letters["middle"], dir / "red.txt");
          const int last = max_red(file, letters["last"], dir / "red.txt");
          middle_shown = middle > 150;
          whole = middle_shown && first > 150 && last > 150;
          seen = "\"" + letters["text"].get<std::string>() + "\": red " + std::to_string(first) +
                 " at its first letter, " + std::to_string(middle) + " at its middle, " +
                 std::to_string(last) + " at its last";
        }
        cut = !whole && middle_shown;
      }
      check(whole, language + " error text cut on screen: " + seen);
    }
    finish();
  });

  const int code = (*shell)->run([] {});
  driver.join();
  gtk_widget_destroy(backdrop);
  EXPECT_EQ(code, 0);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
}
