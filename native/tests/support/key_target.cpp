// A GTK window with a text entry that tells on standard output what reaches it: "focus" once it
// has the keyboard focus, "press <key>" and "release <key>" for every key event, and "text <text>"
// after each change of the entry. Stands in for the user's focused application in hook tests.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  std::printf("%s %s\n", event->type == GDK_KEY_PRESS ? "press" : "release", name ? name : "?");
  std::fflush(stdout);
  return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) {
  gchar* text = gtk_editable_get_chars(editable, 0, -1);
  std::printf("text %s\n", text);
  std::fflush(stdout);
  g_free(text);
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer) {
  static bool told = false;
  if (!told) {
    told = true;
    std::printf("focus\n");
    std::fflush(stdout);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kelo-key-target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
