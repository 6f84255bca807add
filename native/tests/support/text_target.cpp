// A GTK window with one text entry, standing in for the user's application in typing tests and
// benchmarks. On standard output: "focus-in" and "focus-out" when the window gains or loses the
// keyboard focus, "len <characters> <monotonic ns>" after each change of the entry (cheap enough
// for thousands of keys), and on SIGUSR1 "text <text>" with the whole entry. SIGUSR2 empties
// the entry.
//
// With --keys, also "key press <name>" and "key release <name>" for every key event the window
// gets, in order (the key names of GDK). With --text, the entry starts with that text, the cursor
// after it (what the user wrote before dictating). With --slow <ms>, the window takes that long
// over every key press, as a heavy application does: keys queue up behind it. With --no-ping, the
// window does not offer to answer pings (_NET_WM_PING), as many older programs do not.
//
// Arguments: [--title <title>] (default "kelo-text-target") [--keys] [--text <text>]
// [--slow <ms>] [--no-ping].
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

GtkWidget* entry = nullptr;
unsigned slow_ms = 0;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void on_changed(GtkEditable* editable, gpointer) {
  gchar* text = gtk_editable_get_chars(editable, 0, -1);
  std::printf("len %ld %lld\n", g_utf8_strlen(text, -1), monotonic_ns());
  std::fflush(stdout);
  g_free(text);
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer) {
  std::printf("focus-in\n");
  std::fflush(stdout);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer) {
  std::printf("focus-out\n");
  std::fflush(stdout);
  return FALSE;
}

gboolean on_slow_key(GtkWidget*, GdkEventKey*, gpointer) {
  g_usleep(static_cast<gulong>(slow_ms) * 1000);
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  std::printf("key %s %s\n", event->type == GDK_KEY_PRESS ? "press" : "release", name ? name : "?");
  std::fflush(stdout);
  return FALSE;
}

gboolean on_dump(gpointer) {
  gchar* text = gtk_editable_get_chars(GTK_EDITABLE(entry), 0, -1);
  std::printf("text %s\n", text);
  std::fflush(stdout);
  g_free(text);
  return G_SOURCE_CONTINUE;
}

gboolean on_clear(gpointer) {
  gtk_editable_delete_text(GTK_EDITABLE(entry), 0, -1);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = "kelo-text-target";
  const char* initial = "";
  bool keys = false;
  bool no_ping = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) title = argv[i + 1];
    if (std::strcmp(argv[i], "--keys") == 0) keys = true;
    if (std::strcmp(argv[i], "--no-ping") == 0) no_ping = true;
    if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) initial = argv[i + 1];
    if (std::strcmp(argv[i], "--slow") == 0 && i + 1 < argc) {
      slow_ms = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 80);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  if (*initial != '\0') gtk_entry_set_text(GTK_ENTRY(entry), initial);
  if (slow_ms > 0) g_signal_connect(window, "key-press-event", G_CALLBACK(on_slow_key), nullptr);
  if (keys) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, on_dump, nullptr);
  g_unix_signal_add(SIGUSR2, on_clear, nullptr);
  if (no_ping) {
    gtk_widget_realize(window);
    GdkWindow* own = gtk_widget_get_window(window);
    Display* display = GDK_WINDOW_XDISPLAY(own);
    Atom close = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, GDK_WINDOW_XID(own), &close, 1);
  }
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  gtk_editable_set_position(GTK_EDITABLE(entry), -1);  // after the text, not selecting it
  gtk_main();
  return 0;
}
