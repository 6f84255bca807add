// What the GTK shell does to a window's frame beyond GTK's own: the shape of a transparent window
// while no compositor runs, the resize edges of an undecorated window, and bringing a window to
// the virtual desktop the user is on. Used by gtk_shell.cpp only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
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

// Without a compositor the window takes the boxes' shape, for drawing (its bounding shape) and for
// the pointer (its input shape); with one, any shape is taken off again.
void apply_content_shape(GtkWidget* window, const std::vector<ShapeBox>& boxes);

// Puts `content` into `window` with resize edges over its border: `band` pixels along each side
// and twice that at each corner, each with its resize cursor, starting the window manager's resize
// of that edge when the primary button goes down there. An undecorated window has none otherwise.
void add_with_resize_edges(GtkWidget* window, GtkWidget* content, int band);

// A window shown on another virtual desktop comes to the one the user is on; a window on all of
// them, or one the window manager has not placed yet, is left alone.
void move_to_current_desktop(GtkWidget* window);

}  // namespace kelo::platform::gtk
