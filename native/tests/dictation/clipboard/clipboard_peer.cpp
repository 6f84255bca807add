// Another program on the test display, telling on standard output what happens to it:
//   window <text> <start> <end>  a window whose entry holds <text> with <start>..<end> selected
//                                (so the entry owns PRIMARY); prints "focus" once focused,
//                                "key <name>" for every key event and "text <text>" after each
//                                change of the entry.
//   own <target>=<file> ...      owns the CLIPBOARD with each target's bytes taken from its file
//                                (split at the last '=');
//                                prints "owned", and "lost" (then exits) once another takes it.
//   hang                         owns the CLIPBOARD and never answers a request.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(event->keyval);
  say(std::string("key ") + (name ? name : "?"));
  return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) {
  gchar* text = gtk_editable_get_chars(editable, 0, -1);
  say(std::string("text ") + text);
  g_free(text);
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer) {
  static bool told = false;
  if (!told) {
    told = true;
    say("focus");
  }
  return FALSE;
}

int run_window(int argc, char** argv) {
  if (argc < 5) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kelo-clipboard-peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argv[2]);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  gtk_editable_select_region(GTK_EDITABLE(entry), std::atoi(argv[3]), std::atoi(argv[4]));
  gtk_main();
  return 0;
}

struct Target {
  std::string name;
  std::string bytes;
};
std::vector<Target> targets;

void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const Target& target = targets[info];
  gtk_selection_data_set(data, gdk_atom_intern(target.name.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(target.bytes.data()),
                         static_cast<gint>(target.bytes.size()));
}

void lost(GtkClipboard*, gpointer) {
  say("lost");
  gtk_main_quit();
}

int run_owner(int argc, char** argv) {
  std::vector<GtkTargetEntry> entries;
  for (int i = 2; i < argc; ++i) {
    const char* eq = std::strrchr(argv[i], '=');  // a target may hold '=' (charset=utf-8)
    if (eq == nullptr) return 2;
    std::ifstream in(eq + 1, std::ios::binary);
    targets.push_back({std::string(argv[i], static_cast<std::size_t>(eq - argv[i])),
                       std::string(std::istreambuf_iterator<char>(in), {})});
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    entries.push_back({const_cast<gchar*>(targets[i].name.c_str()), 0, static_cast<guint>(i)});
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(clipboard, entries.data(), entries.size(), get, lost, nullptr)) {
    return 3;
  }
  say("owned");
  gtk_main();
  return 0;
}

int run_hang() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
  XSync(display, False);
  say("owned");
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "hang") return run_hang();
  gtk_init(&argc, &argv);
  if (mode == "window") return run_window(argc, argv);
  if (mode == "own") return run_owner(argc, argv);
  return 2;
}
