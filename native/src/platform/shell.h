// The desktop web-view shell: the event loop, the windows that host the pages, the pages' named
// commands and the events sent to them. Interfaces only; the GTK/WebKitGTK backend is in linux/.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelo::platform {

struct WindowSpec {
  std::string label;
  std::string page;  // path inside the program's origin, e.g. "index.html"
  std::optional<std::string> title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  // Without a compositor the desktop draws a transparent window opaque; its page's root element
  // then carries the class "opaque-window" (taken off when a compositor starts).
  bool transparent = false;
  bool decorations = true;
  bool visible = true;
  bool always_on_top = false;
  bool focus = true;      // take the focus when shown
  bool focusable = true;  // may take the keyboard focus at all
  bool shadow = true;
  bool resizable = true;
  bool skip_taskbar = false;
  // Resize edges, this many pixels wide, over the border of an undecorated resizable window; 0:
  // none (the window manager gives a decorated window its own).
  int resize_edge = 0;
  // A script placed in the window's page that reports the boxes its content occupies, so that
  // without a compositor (a transparent window is then drawn opaque, black where it should be
  // clear) the window takes the content's shape, for drawing and for the pointer alike. It calls
  // window.webkit.messageHandlers.keloShape.postMessage(text) with a JSON array of
  // {"x", "y", "width", "height", "radius"} in CSS pixels of the page whenever they change. It also
  // defines window.keloShapeAfterPaint(prepare, n), which the shell calls when it maps the window
  // without a compositor: once the page has painted what it now shows, the reporter posts
  // {"painted": n, "boxes": [...]}, and only then does the window show (shaped to one pixel until
  // then, for `paint_wait` at most; a preparation, see prepare_window, waits up to
  // `prepare_wait`). None: the window stays a rectangle.
  std::string shape_reporter;
  std::chrono::milliseconds paint_wait{500};
  std::chrono::milliseconds prepare_wait{3000};
  // Rendered through GL. A transparent page whose parts come and go needs it: WebKit's CPU path
  // draws each change over the last frame without clearing it, so an old state shows through.
  bool gpu_rendering = false;
};

// One response of the program's own origin.
struct PageResponse {
  std::string body;
  std::string media_type;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Called with the request path without its query, e.g. "/style.css".
using PageProvider = std::function<PageResponse(std::string_view path)>;

// One command from a page, as the window's own message handler received it.
struct PageInvocation {
  std::string window;  // label of the window whose handler received it
  std::string origin;  // of the view's current address: "kelo://localhost", or another
  std::string command;
  nlohmann::json args;         // the page's argument object (never logged)
  bool bytes_payload = false;  // the page passed an ArrayBuffer or a typed array
};

// Answers one page invocation exactly once, from any thread: success carries the JSON text of the
// result, failure the plain error text.
using InvokeReply = std::function<void(bool ok, std::string text)>;
using InvokeHandler = std::function<void(PageInvocation invocation, InvokeReply reply)>;

struct ShellOptions {
  std::string scheme = "kelo";            // pages load from <scheme>://localhost/
  std::vector<std::string> page_scripts;  // placed into every page before its own scripts
  PageProvider pages;
  InvokeHandler invoke;
  // Called on the UI thread when a window refused a navigation away from the program's origin or
  // a new window.
  std::function<void(const std::string& label)> on_navigation_refused;
  // Called on the UI thread when a window's page has finished loading (ok) or failed to load.
  std::function<void(const std::string& label, bool ok, const std::string& detail)> on_page_loaded;
  // 32x32 RGBA, 4096 bytes; no window icon when absent.
  std::optional<std::vector<std::uint8_t>> window_icon_rgba;
  // Where the web engine keeps the pages' storage and its caches; the engine's own default folder
  // when empty.
  std::filesystem::path web_data_dir;
};

// A monitor in physical pixels and its scale factor (physical pixels per logical pixel).
struct MonitorGeometry {
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

struct RawArgs {
  int* argc;
  char*** argv;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  virtual util::Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // Window requests ignore a missing window; all must run on the UI thread.
  virtual void show_window(const std::string& label) = 0;
  virtual void hide_window(const std::string& label) = 0;
  // Has a hidden window's page draw once without the window appearing, where its first show
  // would otherwise wait for that (a window shaped to its content, without a compositor); nothing
  // otherwise.
  virtual void prepare_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;
  virtual void unminimize_window(const std::string& label) = 0;
  virtual void minimize_window(const std::string& label) = 0;
  virtual void destroy_window(const std::string& label) = 0;
  virtual bool window_visible(const std::string& label) const = 0;
  // Destroys the window with its page once the current turn of the UI thread has ended, so a page
  // command that asked for it answers first.
  virtual void close_window(const std::string& label) = 0;
  // Makes a destroyed window again, hidden, from the window description it was first made with (its
  // page loads anew); nothing when it exists. Fails for a label that was never created.
  virtual util::Status recreate_window(const std::string& label) = 0;
  // Starts a system move of the window that follows the pointer until the primary button goes up,
  // as dragging a title bar does. Only while that button is down: a move begun after the release
  // would hold the window to the pointer. Returns whether the move began.
  virtual bool begin_window_drag(const std::string& label) = 0;
  // The window's top-left corner in logical pixels of the desktop.
  virtual void set_window_position(const std::string& label, double x, double y) = 0;
  virtual void set_always_on_top(const std::string& label, bool on_top) = 0;
  // Shows the window above all others without taking the keyboard focus from the focused window.
  virtual void raise_window_topmost(const std::string& label) = 0;
  // The primary monitor (the one holding the desktop point 0,0), or none when it cannot be told.
  virtual std::optional<MonitorGeometry> primary_monitor() const = 0;

  // Any thread: runs fn on the UI thread (at once when called there while the loop runs). Once the
  // loop has ended it does nothing, and what was still queued never runs: the windows and whatever
  // the work refers to may be going away.
  virtual void post_to_ui(std::function<void()> fn) = 0;
  // Any thread: delivers the event with its JSON payload to every page (nothing once the loop
  // ended).
  virtual void emit_to_pages(const std::string& event, const std::string& payload_json) = 0;

  // Runs the event loop; on_ready runs on the UI thread first, inside the loop. Returns the
  // requested exit code.
  virtual int run(std::function<void()> on_ready) = 0;
  // Any thread: ends the loop with the code.
  virtual void request_exit(int code) = 0;
  virtual bool has_default_icon() const = 0;
};

// Fails with the toolkit's reason when no display can be opened.
util::Result<std::unique_ptr<DesktopShell>> create_desktop_shell(RawArgs args,
                                                                 ShellOptions options);

}  // namespace kelo::platform
