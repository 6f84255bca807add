// Another program on the test display, telling on standard output what happens to it:
//   window <text> <start> <end> [<title>]
//                                a window whose entry holds <text> with <start>..<end> selected
//                                (so the entry owns PRIMARY); prints "focus" each time it gets the
//                                focus, "key <name>" for every key event and "text <text>" after
//                                each change of the entry.
//   own [--hold <file> | --stay] [--refuse <target>=<n>] <target>=<file> ...
//                                owns the CLIPBOARD with each target's bytes taken from its file
//                                (split at the last '='); with --refuse, the first <n> requests
//                                for <target> are refused (an owner too busy to answer);
//                                prints "owned", and "lost" (then exits) once another takes it.
//                                With --hold, the first request prints "asked <target>" and is
//                                answered only once <file> exists (an owner slow to answer).
//                                With --stay, it goes on running after "lost", as an editor does.
//   image <width> <height>       owns the CLIPBOARD with a gradient image of that size, offered
//                                the GTK way: in every encoding the toolkit can write; "owned".
//   hang                         owns the CLIPBOARD and never answers a request.
//   manager                      a clipboard manager: owns CLIPBOARD_MANAGER and, asked to save
//                                the clipboard (SAVE_TARGETS), copies the listed targets ("saved
//                                <n>"); once the CLIPBOARD has no owner any more it serves them
//                                ("serving").
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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
  say("focus");
  return FALSE;
}

int run_window(int argc, char** argv) {
  if (argc < 5) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 5 ? argv[5] : "kelo-clipboard-peer");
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
std::string hold_file;
bool stay = false;
std::string refused_target;
int refusals_left = 0;

void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const Target& target = targets[info];
  if (target.name == refused_target && refusals_left > 0) {
    --refusals_left;
    say("refused " + target.name);
    return;  // no data set: the requestor is told the conversion failed
  }
  if (!hold_file.empty()) {
    say("asked " + target.name);
    while (access(hold_file.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    hold_file.clear();
  }
  gtk_selection_data_set(data, gdk_atom_intern(target.name.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(target.bytes.data()),
                         static_cast<gint>(target.bytes.size()));
}

void lost(GtkClipboard*, gpointer) {
  say("lost");
  if (!stay) gtk_main_quit();
}

int run_owner(int argc, char** argv) {
  std::vector<GtkTargetEntry> entries;
  int first = 2;
  if (argc > 3 && std::strcmp(argv[2], "--hold") == 0) {
    hold_file = argv[3];
    first = 4;
  } else if (argc > 2 && std::strcmp(argv[2], "--stay") == 0) {
    stay = true;
    first = 3;
  }
  if (argc > first + 1 && std::strcmp(argv[first], "--refuse") == 0) {
    const char* eq = std::strrchr(argv[first + 1], '=');
    if (eq == nullptr) return 2;
    refused_target.assign(argv[first + 1], static_cast<std::size_t>(eq - argv[first + 1]));
    refusals_left = std::atoi(eq + 1);
    first += 2;
  }
  for (int i = first; i < argc; ++i) {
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

int run_image(int argc, char** argv) {
  if (argc < 4) return 2;
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (pixbuf == nullptr) return 3;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(x * 255 / width);
      p[1] = static_cast<guchar>(y * 255 / height);
      p[2] = static_cast<guchar>((x + y) & 0xFF);
    }
  }
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  g_object_unref(pixbuf);
  say("owned");
  gtk_main();
  return 0;
}

// The clipboard manager's side of the desktop's clipboard persistence (a program that quits hands
// its clipboard over through SAVE_TARGETS before it goes).
class ClipboardManager {
 public:
  int run() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return 2;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = atom("CLIPBOARD_MANAGER");
    clipboard_ = atom("CLIPBOARD");
    save_targets_ = atom("SAVE_TARGETS");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    transfer_ = atom("KELO_MANAGER_TRANSFER");
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    if (XGetSelectionOwner(display_, manager_) != window_) return 3;
    say("managing");
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
          serving_ = false;
          say("lost");
        }
      }
      if (!saved_.empty() && !serving_ && XGetSelectionOwner(display_, clipboard_) == None) {
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        serving_ = XGetSelectionOwner(display_, clipboard_) == window_;
        if (serving_) say("serving");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  struct Saved {
    Atom target;
    Atom type;
    int format;
    std::string bytes;
  };

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void answer(const XSelectionRequestEvent& request) {
    Atom property = request.property != None ? request.property : request.target;
    bool ok = false;
    if (request.selection == manager_ && request.target == save_targets_) {
      ok = save(request);
      property = request.property;
    } else if (request.selection == clipboard_ && serving_) {
      ok = serve(request, property);
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = ok ? property : None;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  // The targets listed in the requestor's property (all that the clipboard offers without one).
  bool save(const XSelectionRequestEvent& request) {
    std::vector<Atom> wanted;
    if (request.property != None) {
      wanted = atoms_of(request.requestor, request.property);
    } else if (auto listed = fetch(targets_, request.time)) {
      wanted.assign(reinterpret_cast<const Atom*>(listed->bytes.data()),
                    reinterpret_cast<const Atom*>(listed->bytes.data() + listed->bytes.size()));
    }
    saved_.clear();
    for (Atom target : wanted) {
      if (target == targets_ || target == save_targets_) continue;
      if (auto item = fetch(target, request.time)) saved_.push_back(std::move(*item));
    }
    say("saved " + std::to_string(saved_.size()));
    return true;
  }

  std::vector<Atom> atoms_of(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> list;
    if (XGetWindowProperty(display_, window, property, 0, 1 << 16, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      list.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    }
    if (data != nullptr) XFree(data);
    return list;
  }

  // One target of the CLIPBOARD, converted into our window's property (small contents only).
  std::optional<Saved> fetch(Atom target, Time time) {
    XConvertSelection(display_, clipboard_, target, transfer_, window_, time);
    XFlush(display_);
    XEvent event;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) break;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (event.xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Saved> item;
    if (XGetWindowProperty(display_, window_, transfer_, 0, 1 << 24, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        type != incr_ && format != 0) {
      // Xlib hands 32-bit items as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      item = Saved{target, type, format,
                   std::string(reinterpret_cast<const char*>(data), count * unit)};
    }
    if (data != nullptr) XFree(data);
    return item;
  }

  bool serve(const XSelectionRequestEvent& request, Atom property) {
    if (request.target == targets_) {
      std::vector<Atom> list{targets_};
      for (const auto& item : saved_) list.push_back(item.target);
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      return true;
    }
    for (const auto& item : saved_) {
      if (item.target != request.target) continue;
      const std::size_t unit =
          item.format == 32 ? sizeof(long) : static_cast<std::size_t>(item.format / 8);
      XChangeProperty(display_, request.requestor, property, item.type, item.format,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(item.bytes.data()),
                      static_cast<int>(item.bytes.size() / unit));
      return true;
    }
    return false;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = None, clipboard_ = None, save_targets_ = None, targets_ = None, incr_ = None,
       transfer_ = None;
  std::vector<Saved> saved_;
  bool serving_ = false;
};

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
  if (mode == "manager") return ClipboardManager().run();
  gtk_init(&argc, &argv);
  if (mode == "window") return run_window(argc, argv);
  if (mode == "own") return run_owner(argc, argv);
  if (mode == "image") return run_image(argc, argv);
  return 2;
}
