// Test-side looks into Kelo's own web views and the test X server: a script run in a window's page
// (found as GTK knows it, by the toplevel named after the label), a capture of a screen area, and
// the colour of one pixel of a capture.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelo::testing {

// Private config, data, cache and runtime folders under `dir` for everything the process reads or
// writes from now on (the runtime folder owner-only, as the session's is).
inline void use_private_xdg_folders(const TempDir& dir) {
  namespace fs = std::filesystem;
  for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
}

inline WebKitWebView* web_view_of(const std::string& label) {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    GtkWidget* window = GTK_WIDGET(it->data);
    if (label != gtk_widget_get_name(window) || !GTK_IS_BIN(window)) continue;
    // The view, or the view inside the container that lays resize edges over it.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    while (child != nullptr && !WEBKIT_IS_WEB_VIEW(child) && GTK_IS_BIN(child)) {
      child = gtk_bin_get_child(GTK_BIN(child));
    }
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return found;
}

// Runs `script` in the page of window `label` from any thread but the UI thread; the JSON text of
// its value, or nothing when the window, the script or the time failed.
inline std::optional<std::string> evaluate_in_page(
    platform::DesktopShell& shell, const std::string& label, const std::string& script,
    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  using Answer = std::promise<std::optional<std::string>>;
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  shell.post_to_ui([label, script, answer] {
    WebKitWebView* view = web_view_of(label);
    if (view == nullptr) {
      answer->set_value(std::nullopt);
      return;
    }
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> owner(
              static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            if (error != nullptr) g_error_free(error);
            (*owner)->set_value(std::nullopt);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*owner)->set_value(std::string(json != nullptr ? json : "null"));
          g_free(json);
          g_object_unref(value);
        },
        new std::shared_ptr<Answer>(answer));
  });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Polls the script until `accept` takes its JSON value (discarded when it is not JSON); the last
// value seen otherwise.
inline bool wait_for_page(platform::DesktopShell& shell, const std::string& label,
                          const std::string& script,
                          const std::function<bool(const nlohmann::json&)>& accept,
                          std::string& last,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    last = evaluate_in_page(shell, label, script).value_or("<no answer>");
    if (accept(nlohmann::json::parse(last, nullptr, false))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Polls the script until its JSON value equals `expected` (as JSON: member order aside); the last
// value seen otherwise.
inline bool wait_for_page_value(platform::DesktopShell& shell, const std::string& label,
                                const std::string& script, const std::string& expected,
                                std::string& last,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto wanted = nlohmann::json::parse(expected, nullptr, false);
  return wait_for_page(
      shell, label, script,
      [&](const nlohmann::json& seen) {
        return last == expected || (!seen.is_discarded() && seen == wanted);
      },
      last, limit);
}

// Waits until the page has drawn two frames since the call, then gives the compositor a moment to
// put them on the screen.
inline bool wait_until_drawn(platform::DesktopShell& shell, const std::string& label,
                             std::string& last) {
  evaluate_in_page(shell, label,
                   "window.__probePainted = false; requestAnimationFrame(() => "
                   "requestAnimationFrame(() => { window.__probePainted = true; })); true");
  const bool painted = wait_for_page_value(shell, label, "window.__probePainted", "true", last);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return painted;
}

// Captures a screen area as the screen shows it (composited), through ImageMagick.
inline std::string capture_screen_area(int x, int y, unsigned width, unsigned height,
                                       const std::filesystem::path& file) {
  const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                           std::to_string(x) + "+" + std::to_string(y);
  ChildProcess import({"import", "-window", "root", "-crop", crop, "+repage", file.string()},
                      ChildOptions{{}, {}, true});
  auto code = import.wait_for(std::chrono::seconds(30));
  if (!code || *code != 0) return "import failed: " + import.stderr_text();
  return {};
}

inline std::string capture_screen(const std::filesystem::path& file) {
  ChildProcess import({"import", "-window", "root", file.string()}, ChildOptions{{}, {}, true});
  auto code = import.wait_for(std::chrono::seconds(30));
  if (!code || *code != 0) return "import failed: " + import.stderr_text();
  return {};
}

struct Rgb {
  int r = -1, g = -1, b = -1;
};

inline std::string rgb_text(const Rgb& c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// A capture read once as 8-bit RGB rows, for many pixels; empty when it cannot be read.
struct RgbImage {
  int width = 0, height = 0;
  std::string rgb;
  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
    return {p[0], p[1], p[2]};
  }
};

inline RgbImage read_rgb_image(const std::filesystem::path& image, int width, int height,
                               const std::filesystem::path& scratch) {
  RgbImage out;
  ChildProcess convert({"convert", image.string(), "-depth", "8", "rgb:" + scratch.string()},
                       ChildOptions{{}, {}, true});
  if (convert.wait_for(std::chrono::seconds(30)) != 0) return out;
  std::string bytes = read_file(scratch);
  if (bytes.size() != static_cast<std::size_t>(3 * width * height)) return out;
  out.width = width;
  out.height = height;
  out.rgb = std::move(bytes);
  return out;
}

inline Rgb pixel_of(const std::filesystem::path& image, int x, int y,
                    const std::filesystem::path& scratch) {
  const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  const std::string format = "%[fx:int(255*" + at + ".r+0.5)] %[fx:int(255*" + at +
                             ".g+0.5)] %[fx:int(255*" + at + ".b+0.5)]";
  ChildProcess convert({"convert", image.string(), "-format", format, "info:"},
                       ChildOptions{{}, scratch.string(), false});
  Rgb rgb;
  if (convert.wait_for(std::chrono::seconds(30)) != 0) return rgb;
  const std::string text = read_file(scratch);
  if (std::sscanf(text.c_str(), "%d %d %d", &rgb.r, &rgb.g, &rgb.b) != 3) rgb = Rgb{};
  return rgb;
}

}  // namespace kelo::testing
