// Focus, window and layout queries on X11, on a connection of its own.
//
// The focused window is the server's input focus, where keys go (with focus following the
// pointer, the top-level window under it); a window manager's _NET_ACTIVE_WINDOW names it too,
// but only once the manager has caught up. The top-level window is the ancestor just below the root (the frame under a
// reparenting window manager). The process comes from _NET_WM_PID, else from the X-Resource
// extension, which knows the process of every local client. The layout is the current XKB group's
// entry in the configured layout list (_XKB_RULES_NAMES), and the group's description.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#undef Status

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_focus.h"
#include "platform/linux/x11_errors.h"

namespace kelo::platform {
namespace {

// The comma-separated entry at `index`, or empty.
std::string list_entry(const std::string& list, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = list.find(',', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return list.substr(start, list.find(',', start) - start);
}

class X11DesktopFocus final : public DesktopFocus {
 public:
  explicit X11DesktopFocus(std::string display) : display_name_(std::move(display)) {}

  WindowId foreground_window() override;
  WindowId top_level_window(WindowId window) override;
  std::uint32_t window_process_id(WindowId window) override;
  std::string window_class(WindowId window) override;
  KeyboardLayout keyboard_layout() override;

 private:
  bool ready();
  std::optional<unsigned long> cardinal_property(Window window, Atom property, Atom type);
  std::optional<Window> parent_of(Window window);

  std::string display_name_;
  std::mutex mutex_;
  x11::DisplayConnection connection_;
  Display* display_ = nullptr;
  Window root_ = 0;
  Atom net_wm_pid_ = None;
  Atom xkb_rules_names_ = None;
  bool have_xres_ = false;
};

bool X11DesktopFocus::ready() {
  if (connection_ && connection_.broken()) {
    connection_ = x11::DisplayConnection();
    display_ = nullptr;
  }
  if (display_ != nullptr) return true;
  const char* env_display = std::getenv("DISPLAY");
  const std::string name =
      !display_name_.empty() ? display_name_ : (env_display ? env_display : "");
  if (name.empty()) return false;
  connection_ = x11::DisplayConnection(XOpenDisplay(name.c_str()));
  if (!connection_) return false;
  display_ = connection_.get();
  root_ = DefaultRootWindow(display_);
  net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
  xkb_rules_names_ = XInternAtom(display_, "_XKB_RULES_NAMES", False);
  int event = 0, error = 0;
  have_xres_ = XResQueryExtension(display_, &event, &error) != 0;
  return true;
}

std::optional<unsigned long> X11DesktopFocus::cardinal_property(Window window, Atom property,
                                                                Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(display_, window, property, 0, 1, False, type, &actual, &format,
                                    &items, &after, &data);
  std::optional<unsigned long> value;
  if (rc == Success && data != nullptr && items == 1 && format == 32) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

std::optional<Window> X11DesktopFocus::parent_of(Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return std::nullopt;
  if (children != nullptr) XFree(children);
  return parent;
}

WindowId X11DesktopFocus::foreground_window() {
  std::lock_guard lock(mutex_);
  if (!ready()) return 0;
  // Keys go to the input focus. The window manager's _NET_ACTIVE_WINDOW follows it only after a
  // moment, long enough for batches of keys to reach a window just activated.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == PointerRoot) {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &root_x, &root_y, &x, &y, &mask)) return 0;
    return child;
  }
  if (focus == None || focus == root_) return 0;
  return focus;
}

WindowId X11DesktopFocus::top_level_window(WindowId window) {
  std::lock_guard lock(mutex_);
  if (window == 0 || !ready()) return 0;
  Window current = static_cast<Window>(window);
  if (current == root_) return 0;
  for (int depth = 0; depth < 64; ++depth) {
    const auto parent = parent_of(current);
    if (!parent) return 0;  // gone
    if (*parent == root_ || *parent == 0) return current;
    current = *parent;
  }
  return current;
}

std::uint32_t X11DesktopFocus::window_process_id(WindowId window) {
  std::lock_guard lock(mutex_);
  if (window == 0 || !ready()) return 0;
  if (const auto pid = cardinal_property(static_cast<Window>(window), net_wm_pid_, XA_CARDINAL);
      pid && *pid > 0 && *pid <= 0xFFFFFFFFul) {
    return static_cast<std::uint32_t>(*pid);
  }
  if (!have_xres_) return 0;
  XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display_, 1, &spec, &count, &ids) != Success) return 0;
  std::uint32_t pid = 0;
  for (long i = 0; i < count; ++i) {
    const pid_t value = XResGetClientPid(&ids[i]);
    if (value > 0) pid = static_cast<std::uint32_t>(value);
  }
  XResClientIdsDestroy(count, ids);
  return pid;
}

std::string X11DesktopFocus::window_class(WindowId window) {
  std::lock_guard lock(mutex_);
  if (window == 0 || !ready()) return {};
  Window current = static_cast<Window>(window);
  for (int depth = 0; depth < 64 && current != 0 && current != root_; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(display_, current, &hint) != 0) {
      std::string name = hint.res_class != nullptr ? hint.res_class : "";
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      if (!name.empty()) return name;
    }
    const auto parent = parent_of(current);
    if (!parent) return {};
    current = *parent;
  }
  return {};
}

KeyboardLayout X11DesktopFocus::keyboard_layout() {
  std::lock_guard lock(mutex_);
  KeyboardLayout layout;
  if (!ready()) return layout;
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return layout;
  const auto group = static_cast<std::size_t>(state.group);

  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, root_, xkb_rules_names_, 0, 1024, False, XA_STRING, &actual,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && format == 8) {
    // rules, model, layouts, variants, options: NUL-separated.
    std::vector<std::string> fields;
    std::string field;
    for (unsigned long i = 0; i < items; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\0') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    fields.push_back(field);
    if (fields.size() > 2) layout.layout = list_entry(fields[2], group);
    if (fields.size() > 3) layout.variant = list_entry(fields[3], group);
  }
  if (data != nullptr) XFree(data);

  if (XkbDescPtr xkb = XkbAllocKeyboard()) {
    if (XkbGetNames(display_, XkbGroupNamesMask, xkb) == Success && xkb->names != nullptr &&
        group < XkbNumKbdGroups && xkb->names->groups[group] != None) {
      if (char* name = XGetAtomName(display_, xkb->names->groups[group])) {
        layout.name = name;
        XFree(name);
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  return layout;
}

}  // namespace

std::unique_ptr<DesktopFocus> create_desktop_focus(std::string display) {
  return std::make_unique<X11DesktopFocus>(std::move(display));
}

}  // namespace kelo::platform
