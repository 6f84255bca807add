// Read-only questions to the test X server about the windows of a process.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo::testing {

class XQuery {
 public:
  // On `display` (an X display name), or $DISPLAY when none is given.
  explicit XQuery(const char* display = nullptr) : display_(XOpenDisplay(display)) {
    // Windows of other programs come and go while the tree is walked; Xlib's default handler would
    // end the test process on the resulting BadWindow.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XQuery() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XQuery(const XQuery&) = delete;
  XQuery& operator=(const XQuery&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The window's title as the window manager reads it (_NET_WM_NAME, UTF-8).
  std::string title(Window window) { return text(window, "_NET_WM_NAME"); }
  // Whether the window's _NET_WM_STATE holds the named state (e.g. "_NET_WM_STATE_ABOVE").
  bool has_wm_state(Window window, const char* state) {
    return holds_atom(window, "_NET_WM_STATE", state);
  }
  // Whether the window's _NET_WM_WINDOW_TYPE names the type (e.g.
  // "_NET_WM_WINDOW_TYPE_POPUP_MENU").
  bool has_window_type(Window window, const char* type) {
    return holds_atom(window, "_NET_WM_WINDOW_TYPE", type);
  }
  // The virtual desktop the user is on, and the one a window is on.
  std::optional<unsigned long> current_desktop() {
    return cardinal(DefaultRootWindow(display_), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  }
  std::optional<unsigned long> desktop_of(Window window) {
    return cardinal(window, "_NET_WM_DESKTOP", XA_CARDINAL);
  }
  int screen_width() { return DisplayWidth(display_, DefaultScreen(display_)); }
  int screen_height() { return DisplayHeight(display_, DefaultScreen(display_)); }

  // The client window of `pid` whose WM_WINDOW_ROLE is `role`.
  std::optional<Window> find_window(long pid, const std::string& role) {
    XSync(display_, False);
    return search(DefaultRootWindow(display_), pid, role);
  }

  // Where the window sits on the screen, and its size.
  bool root_geometry(Window window, int& x, int& y, unsigned& width, unsigned& height) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    Window child = 0;
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y,
                               &child)) {
      return false;
    }
    width = static_cast<unsigned>(attributes.width);
    height = static_cast<unsigned>(attributes.height);
    return true;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
  }

  std::optional<Window> active_window() {
    auto value = cardinal(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<Window>(*value);
  }

  // True when `maybe_ancestor` is `window` or one of its ancestors.
  bool same_or_ancestor(Window maybe_ancestor, Window window) {
    for (Window current = window; current != 0;) {
      if (current == maybe_ancestor) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) return false;
      if (children != nullptr) XFree(children);
      if (parent == root) return false;
      current = parent;
    }
    return false;
  }

  // The process id of the client that created `window` (X-Resource extension).
  std::optional<long> client_pid(Window window) {
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display_, 1, &spec, &count, &ids) != Success) return std::nullopt;
    std::optional<long> pid;
    for (long i = 0; i < count; ++i) {
      pid_t value = XResGetClientPid(&ids[i]);
      if (value > 0) pid = value;
    }
    XResClientIdsDestroy(count, ids);
    return pid;
  }

  // True when a window of `child_pid` sits inside a window of `host_pid` (an icon in a tray).
  bool embedded_in(long child_pid, long host_pid) {
    return embedded_window(child_pid, host_pid).has_value();
  }
  // The outermost window of `child_pid` inside a window of `host_pid`.
  std::optional<Window> embedded_window(long child_pid, long host_pid) {
    XSync(display_, False);
    return embedded_search(DefaultRootWindow(display_), child_pid, host_pid, false);
  }

  // A menu `pid` has popped up and shows (GTK's menus are override-redirect windows of that type).
  std::optional<Window> shown_popup_menu(long pid) {
    XSync(display_, False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
      return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      if (viewable(children[i]) && has_window_type(children[i], "_NET_WM_WINDOW_TYPE_POPUP_MENU") &&
          client_pid(children[i]) == pid) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

 private:
  std::optional<Window> embedded_search(Window window, long child_pid, long host_pid,
                                        bool inside_host) {
    auto pid = client_pid(window);
    if (inside_host && pid == child_pid) return window;
    const bool inside = inside_host || pid == host_pid;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      found = embedded_search(children[i], child_pid, host_pid, inside);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  bool holds_atom(Window window, const char* property, const char* value) {
    Atom property_atom = XInternAtom(display_, property, True);
    Atom wanted = XInternAtom(display_, value, True);
    if (property_atom == None || wanted == None) return false;
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property_atom, 0, 64, False, XA_ATOM, &actual, &format,
                           &items, &after, &data) != Success ||
        data == nullptr) {
      return false;
    }
    bool found = false;
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == wanted;
    XFree(data);
    return found;
  }

  std::optional<unsigned long> cardinal(Window window, const char* name, Atom type) {
    Atom atom = XInternAtom(display_, name, True);
    if (atom == None) return std::nullopt;
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom, 0, 1, False, type, &actual, &format, &items,
                           &after, &data) != Success ||
        data == nullptr || items == 0) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    unsigned long value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return value;
  }

  std::string text(Window window, const char* name) {
    Atom atom = XInternAtom(display_, name, True);
    if (atom == None) return {};
    XTextProperty property{};
    if (XGetTextProperty(display_, window, &property, atom) == 0 || property.value == nullptr) {
      return {};
    }
    std::string out(reinterpret_cast<char*>(property.value), property.nitems);
    XFree(property.value);
    return out;
  }

  std::optional<Window> search(Window window, long pid, const std::string& role) {
    auto window_pid = cardinal(window, "_NET_WM_PID", XA_CARDINAL);
    if (window_pid && static_cast<long>(*window_pid) == pid &&
        text(window, "WM_WINDOW_ROLE") == role) {
      return window;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = search(children[i], pid, role);
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* display_;
};

}  // namespace kelo::testing
