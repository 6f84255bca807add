/*
 * Lays eight invisible strips over a window's content so that an undecorated window can be
 * resized, and separately brings a window to the current X11 desktop. One static table drives the
 * strips: setup builds a strip per entry and passes that entry's address to both signal handlers.
 * Realizing a strip sets its cursor, and a press on it hands the drag to the window manager.
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's Status macro would shadow util::Status.
#undef Status

#include "platform/linux/gtk_window_frame.h"

namespace kelo::platform::gtk {
namespace {

struct Edge {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign;
  GtkAlign valign;
  bool corner;
};

// Sides first, corners last: a corner lies above the two sides it joins.
constexpr Edge kEdges[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, false},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, false},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, false},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, false},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, true},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, true},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, true},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, true},
};

gboolean on_edge_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  // A double click also delivers a GDK_2BUTTON_PRESS, which must not start a second drag; FALSE
  // lets other handlers see the event.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const auto* edge = static_cast<const Edge*>(data);
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(toplevel)) return FALSE;
  // Root coordinates are used because the drag goes on outside the strip's own window.
  gtk_window_begin_resize_drag(GTK_WINDOW(toplevel), edge->edge, static_cast<int>(event->button),
                               static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time);
  return TRUE;
}

void on_edge_realize(GtkWidget* widget, gpointer data) {
  const auto* edge = static_cast<const Edge*>(data);
  // The strip's GdkWindow exists by now, since GTK's own realize handler runs before connected
  // ones.
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(window), edge->cursor);
  gdk_window_set_cursor(window, cursor);
  // The window keeps its own reference, so ours is dropped; a theme without this name gives null.
  if (cursor != nullptr) g_object_unref(cursor);
}

}  // namespace

// `window` must still be empty, as it holds a single child, and `content` must have no parent yet.
void add_with_resize_edges(GtkWidget* window, GtkWidget* content, int band) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  for (const Edge& edge : kEdges) {
    // A window of its own, so its cursor and presses are its own; it draws nothing.
    GtkWidget* strip = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), TRUE);
    gtk_widget_set_app_paintable(strip, TRUE);
    g_signal_connect(strip, "draw",
                     G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_widget_set_halign(strip, edge.halign);
    gtk_widget_set_valign(strip, edge.valign);
    const bool spans_width = edge.halign == GTK_ALIGN_FILL;
    const bool spans_height = edge.valign == GTK_ALIGN_FILL;
    // -1 leaves the filled direction to the overlay. With a band of 6, the north strip asks for -1
    // by 6 and a corner for 12 by 12.
    gtk_widget_set_size_request(strip, spans_width ? -1 : (edge.corner ? 2 * band : band),
                                spans_height ? -1 : (edge.corner ? 2 * band : band));
    gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK);
    // The table has static storage, so these pointers outlive every strip.
    g_signal_connect(strip, "button-press-event", G_CALLBACK(on_edge_press),
                     const_cast<Edge*>(&edge));
    g_signal_connect(strip, "realize", G_CALLBACK(on_edge_realize), const_cast<Edge*>(&edge));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip);
  }
  gtk_container_add(GTK_CONTAINER(window), overlay);
  // Shows the overlay and its children only; `window` itself stays as it was.
  gtk_widget_show_all(overlay);
}

void move_to_current_desktop(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk) || !gtk_widget_get_mapped(window)) return;
  constexpr guint32 kAllDesktops = 0xFFFFFFFF;
  const guint32 desktop = gdk_x11_window_get_desktop(gdk);
  const guint32 current = gdk_x11_screen_get_current_desktop(gdk_window_get_screen(gdk));
  // Moving a window pinned to all desktops would unpin it. A window on 2 moves when the user is on
  // 0.
  if (desktop == kAllDesktops || current == kAllDesktops || desktop == current) return;
  gdk_x11_window_move_to_current_desktop(gdk);
}

}  // namespace kelo::platform::gtk
