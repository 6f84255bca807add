// What the GTK shell does to a window's frame beyond GTK's own: the shape of a transparent window
// while no compositor runs (and its hold until painted), the resize edges of an undecorated
// window, and bringing a window to the virtual desktop the user is on. Used by gtk_shell.cpp only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's Status macro would shadow util::Status.
#undef Status

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kelo::platform::gtk {

// One box the page's content occupies, in the window's logical pixels.
struct ShapeBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
};

// A JSON array of {"x", "y", "width", "height", "radius"}; nothing when it is not one. Boxes
// without area are left out; numbers are limited to the window's plausible range.
std::optional<std::vector<ShapeBox>> parse_shape_boxes(std::string_view json);

// A report of the shape reporter: the boxes alone, or {"painted": n, "boxes": [...]} once the page
// has painted after the shell's request n (a positive integer).
struct ShapeReport {
  std::vector<ShapeBox> boxes;
  std::optional<std::uint64_t> painted;
};
std::optional<ShapeReport> parse_shape_report(std::string_view json);

// Draws the window at once (what it shows now), not at the next frame.
void draw_now(GtkWidget* window);

// Without a compositor a window shaped to its content goes on the screen only once its page has
// painted what it shows now, so no frame shows it blank or as its last show left it. Until then it
// is mapped shaped to one pixel inside its content (a window showing nothing counts as fully
// obscured, and WebKit draws nothing for it), and its page's shape reporter is asked
// (keloShapeAfterPaint(prepare, n)) to post {"painted": n, "boxes"} once it has painted. A
// preparation maps it the same way for that paint alone and unmaps it after. The owner keeps the
// last reported shape and calls release() on the report of request() or when the wait is over.
class PaintHold {
 public:
  using Shape = std::optional<std::vector<ShapeBox>>;

  PaintHold(std::chrono::milliseconds show_wait, std::chrono::milliseconds prepare_wait);
  ~PaintHold();
  PaintHold(const PaintHold&) = delete;
  PaintHold& operator=(const PaintHold&) = delete;

  bool waiting() const { return waiting_; }
  std::uint64_t request() const { return request_; }
  // Maps `window` held (for a paint alone when `prepare_only`); `on_wait_over` runs on the UI
  // thread once the wait (`show_wait` or `prepare_wait`) is over without a report.
  void map(GtkWidget* window, WebKitWebView* view, const Shape& shape, bool prepare_only,
           std::function<void()> on_wait_over);
  // Ends the hold: the window takes `shape` (the whole window when none was reported) and is drawn
  // at once, or, after a preparation, leaves the screen.
  void release(GtkWidget* window, const Shape& shape);
  // Ends the hold where the window is (hidden or destroyed).
  void cancel();

 private:
  void ask(WebKitWebView* view, std::function<void()> on_wait_over);
  void stop_timer();

  std::chrono::milliseconds show_wait_, prepare_wait_;
  bool waiting_ = false;
  bool preparing_ = false;
  std::uint64_t request_ = 0;  // numbers each request, so a late report of another is ignored
  guint timer_ = 0;
};

// Without a compositor the window takes the boxes' shape, for drawing (its bounding shape) and for
// the pointer (its input shape); with one, or when `unshaped`, any shape is taken off again.
void apply_content_shape(GtkWidget* window, const std::vector<ShapeBox>& boxes,
                         bool unshaped = false);

// Puts `content` into `window` with resize edges over its border: `band` pixels along each side
// and twice that at each corner, each with its resize cursor, starting the window manager's resize
// of that edge when the primary button goes down there. An undecorated window has none otherwise.
void add_with_resize_edges(GtkWidget* window, GtkWidget* content, int band);

// A window shown on another virtual desktop comes to the one the user is on; a window on all of
// them, or one the window manager has not placed yet, is left alone.
void move_to_current_desktop(GtkWidget* window);

}  // namespace kelo::platform::gtk
