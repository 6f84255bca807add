// Xlib reports protocol errors through one process-wide handler whose default ends the process.
// Displays opened by Kelo's input backends are registered here: their errors are kept as text and
// otherwise ignored; errors of other displays (the toolkit's) go to the handler installed before.
// Internal to the Linux backend.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace kelo::platform::x11 {

void watch_display_errors(Display* display);
void unwatch_display_errors(Display* display);
// The text of the last error on the display since the previous call, or empty.
std::string take_display_error(Display* display);

// An X connection that closes itself and stops being watched. An I/O error (the server went away)
// marks it broken instead of ending the process.
class DisplayConnection {
 public:
  DisplayConnection() = default;
  explicit DisplayConnection(Display* display);
  ~DisplayConnection();
  DisplayConnection(DisplayConnection&& other) noexcept;
  DisplayConnection& operator=(DisplayConnection&& other) noexcept;
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }
  bool broken() const { return broken_ && *broken_; }

 private:
  void reset();
  Display* display_ = nullptr;
  std::unique_ptr<bool> broken_;  // written by the I/O error exit handler
};

}  // namespace kelo::platform::x11
