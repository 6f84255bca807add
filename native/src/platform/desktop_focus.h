// Which window has the keyboard focus, what it belongs to, and the keyboard layout in use: what a
// dictation captures as its typing target when it starts and checks before it types. Interfaces
// only; linux/ asks the X server (EWMH properties, the window tree, X-Resource, XKB), fake/ is set
// by tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelo::platform {

// A window of the desktop; 0 is none.
using WindowId = std::uint64_t;

// The layout of the keyboard group in use: its short name and variant as the desktop configures
// them ("us", "ch" with "fr"), and its description ("French (Switzerland)"). Any may be empty.
struct KeyboardLayout {
  std::string layout;
  std::string variant;
  std::string name;
  bool operator==(const KeyboardLayout&) const = default;
};

class DesktopFocus {
 public:
  virtual ~DesktopFocus() = default;
  // The window with the keyboard focus (where keys go now; it may be a child of the application's
  // top-level window), or 0.
  virtual WindowId foreground_window() = 0;
  // The top-level window that holds `window` (the window itself when it is one), or 0 when it
  // is gone.
  virtual WindowId top_level_window(WindowId window) = 0;
  // The id of the process that owns the window, or 0 when it cannot be told.
  virtual std::uint32_t window_process_id(WindowId window) = 0;
  // The class the window's program gives itself (the class part of X11's WM_CLASS, of the window
  // or the nearest ancestor that has one), or empty.
  virtual std::string window_class(WindowId window) = 0;
  virtual KeyboardLayout keyboard_layout() = 0;
};

// The desktop's focus queries (X11). It opens its own connection on first use; without one there
// is no foreground window.
std::unique_ptr<DesktopFocus> create_desktop_focus(std::string display = {});

}  // namespace kelo::platform
