#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/linux/gtk_window_frame.h"

namespace kelo::platform::gtk {
namespace {

constexpr double kLargest = 16384;  // no window of ours comes near it
// Milliseconds after a shape change at which the window is drawn again.
constexpr guint kShapeRedrawDelays[2] = {100, 300};

std::optional<double> number(const nlohmann::json& box, const char* key) {
  auto it = box.find(key);
  if (it == box.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return std::clamp(value, -kLargest, kLargest);
}

void rounded_rectangle(cairo_t* cr, const ShapeBox& box) {
  const double r = std::clamp(box.radius, 0.0, std::min(box.width, box.height) / 2);
  const double x = box.x, y = box.y, w = box.width, h = box.height;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// What the page drew while the shape was smaller was cut to it, and neither the X server nor the
// web view draws again what a grown shape uncovers: a new status text would show only the part
// inside the old box ("model indiri" of "Yerel model indirilmedi") until the page changed again.
// The page's frame for the new layout may reach the view just before or just after the shape, so
// the window is drawn now and twice more a moment later.
void redraw_after_shape_change(GtkWidget* window) {
  gtk_widget_queue_draw(window);
  for (const guint delay : {kShapeRedrawDelays[0], kShapeRedrawDelays[1]}) {
    g_timeout_add(
        delay,
        +[](gpointer data) -> gboolean {
          gtk_widget_queue_draw(GTK_WIDGET(data));
          g_object_unref(data);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(window));
  }
}

}  // namespace

namespace {

std::optional<std::vector<ShapeBox>> shape_boxes(const nlohmann::json& parsed) {
  if (!parsed.is_array()) return std::nullopt;
  std::vector<ShapeBox> boxes;
  for (const auto& item : parsed) {
    if (!item.is_object()) return std::nullopt;
    auto x = number(item, "x"), y = number(item, "y");
    auto width = number(item, "width"), height = number(item, "height");
    if (!x || !y || !width || !height) return std::nullopt;
    if (*width <= 0 || *height <= 0) continue;
    boxes.push_back({*x, *y, *width, *height, number(item, "radius").value_or(0)});
  }
  return boxes;
}

}  // namespace

std::optional<std::vector<ShapeBox>> parse_shape_boxes(std::string_view json) {
  return shape_boxes(nlohmann::json::parse(json, nullptr, false));
}

std::optional<ShapeReport> parse_shape_report(std::string_view json) {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) {
    auto boxes = shape_boxes(parsed);
    if (!boxes) return std::nullopt;
    return ShapeReport{std::move(*boxes), std::nullopt};
  }
  const auto painted = parsed.find("painted");
  const auto boxes_field = parsed.find("boxes");
  if (painted == parsed.end() || !painted->is_number_unsigned() || boxes_field == parsed.end()) {
    return std::nullopt;
  }
  auto boxes = shape_boxes(*boxes_field);
  if (!boxes) return std::nullopt;
  return ShapeReport{std::move(*boxes), painted->get<std::uint64_t>()};
}

void draw_now(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return;
  gdk_window_invalidate_rect(gdk, nullptr, TRUE);
  // The one way GTK 3 draws outside the frame clock's cycle.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(gdk, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void apply_content_shape(GtkWidget* window, const std::vector<ShapeBox>& boxes, bool unshaped) {
  if (!gtk_widget_get_realized(window)) gtk_widget_realize(window);
  if (unshaped || gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    gtk_widget_shape_combine_region(window, nullptr);
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  width = std::max(width, 1);
  height = std::max(height, 1);
  // The boxes drawn into a mask, edges antialiased off: a pixel is the window's or the desktop's.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  for (const auto& box : boxes) rounded_rectangle(cr, box);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(mask);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  gtk_widget_shape_combine_region(window, region);
  gtk_widget_input_shape_combine_region(window, region);
  cairo_region_destroy(region);
  redraw_after_shape_change(window);
}

}  // namespace kelo::platform::gtk
