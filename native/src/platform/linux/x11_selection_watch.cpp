/*
 * Keeps two running counters of selection ownership changes, fed by XFixes events. Nothing runs in
 * the background: events wait in the connection until changes() drains them under the mutex. The
 * first call opens the connection and subscribes, so counting starts there, and a failure is final
 * for the object.
 */
#include "platform/linux/x11_selection_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace kelo::platform::x11 {

std::optional<std::uint64_t> SelectionOwnerWatch::changes(Selection selection) {
  std::lock_guard lock(mutex_);
  if (!ready()) return std::nullopt;
  Display* display = connection_.get();
  // The server sends the notifications it made before answering the round trip.
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // Extension events are numbered from a base the server assigns, which ready() stored.
    if (event.type != event_base_ + XFixesSelectionNotify) continue;
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notify.selection == clipboard_atom_) ++clipboard_changes_;
    if (notify.selection == primary_atom_) ++primary_changes_;
  }
  // Checked after the drain, so that a connection lost during the sync or while reading yields no
  // count.
  if (connection_.broken()) {
    connection_ = DisplayConnection();
    failed_ = true;  // counts from a new connection would miss what happened meanwhile
    return std::nullopt;
  }
  return selection == Selection::Primary ? primary_changes_ : clipboard_changes_;
}

bool SelectionOwnerWatch::ready() {
  if (failed_) return false;
  if (connection_) return true;
  // A null name makes Xlib use the DISPLAY environment variable.
  connection_ =
      DisplayConnection(XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str()));
  Display* display = connection_.get();
  int error_base = 0;
  if (display == nullptr || !XFixesQueryExtension(display, &event_base_, &error_base)) {
    connection_ = DisplayConnection();
    failed_ = true;
    return false;
  }
  int major = 0, minor = 0;
  // XFixes expects a client to announce its version before it makes other requests.
  XFixesQueryVersion(display, &major, &minor);
  clipboard_atom_ = XInternAtom(display, "CLIPBOARD", False);
  primary_atom_ = XA_PRIMARY;
  const unsigned long mask = XFixesSetSelectionOwnerNotifyMask |
                             XFixesSelectionWindowDestroyNotifyMask |
                             XFixesSelectionClientCloseNotifyMask;
  const Window root = DefaultRootWindow(display);
  XFixesSelectSelectionInput(display, root, clipboard_atom_, mask);
  XFixesSelectSelectionInput(display, root, primary_atom_, mask);
  // The round trip ensures the subscription is in force before the first count is returned.
  XSync(display, False);
  return true;
}

}  // namespace kelo::platform::x11
