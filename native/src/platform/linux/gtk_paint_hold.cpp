#include <cmath>
#include <string>

#include "platform/linux/gtk_window_frame.h"

namespace kelo::platform::gtk {
namespace {

// One pixel in the middle of the content's first box (where the content will be drawn), or of the
// window while its page has reported none.
ShapeBox holding_pixel(GtkWidget* window, const PaintHold::Shape& shape) {
  double x = 0, y = 0;
  if (shape && !shape->empty()) {
    const ShapeBox& box = shape->front();
    x = box.x + box.width / 2;
    y = box.y + box.height / 2;
  } else {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    x = width / 2.0;
    y = height / 2.0;
  }
  return {std::floor(x), std::floor(y), 1, 1, 0};
}

}  // namespace

PaintHold::PaintHold(std::chrono::milliseconds show_wait, std::chrono::milliseconds prepare_wait)
    : show_wait_(show_wait), prepare_wait_(prepare_wait) {}

PaintHold::~PaintHold() { cancel(); }

void PaintHold::map(GtkWidget* window, WebKitWebView* view, const Shape& shape, bool prepare_only,
                    std::function<void()> on_wait_over) {
  if (gtk_widget_get_visible(window)) {
    // A show while it is mapped for a preparation: it stays mapped, and appears once the page has
    // painted what it shows now.
    if (!prepare_only && preparing_) {
      preparing_ = false;
      ask(view, std::move(on_wait_over));
    }
    return;
  }
  apply_content_shape(window, {holding_pixel(window, shape)});
  waiting_ = true;
  preparing_ = prepare_only;
  gtk_widget_show(window);
  ask(view, std::move(on_wait_over));
}

void PaintHold::ask(WebKitWebView* view, std::function<void()> on_wait_over) {
  const std::string script = "window.keloShapeAfterPaint && window.keloShapeAfterPaint(" +
                             std::string(preparing_ ? "true" : "false") + ", " +
                             std::to_string(++request_) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  stop_timer();
  struct Pending {
    PaintHold* hold;
    std::function<void()> on_wait_over;
  };
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((preparing_ ? prepare_wait_ : show_wait_).count()),
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        pending->hold->timer_ = 0;  // this source ends here
        pending->on_wait_over();
        return G_SOURCE_REMOVE;
      },
      new Pending{this, std::move(on_wait_over)},
      [](gpointer data) { delete static_cast<Pending*>(data); });
}

void PaintHold::release(GtkWidget* window, const Shape& shape) {
  if (!waiting_) return;
  const bool prepared = preparing_;
  cancel();
  if (prepared) {
    gtk_widget_hide(window);
    return;
  }
  // A page that never reported its content leaves the whole window on show.
  apply_content_shape(window, shape.value_or(std::vector<ShapeBox>()), !shape);
  // Drawn now, not once the server's expose comes back: until then the newly shown part would
  // show no content.
  draw_now(window);
}

void PaintHold::cancel() {
  waiting_ = false;
  preparing_ = false;
  stop_timer();
}

void PaintHold::stop_timer() {
  if (timer_ != 0) {
    g_source_remove(timer_);
    timer_ = 0;
  }
}

}  // namespace kelo::platform::gtk
