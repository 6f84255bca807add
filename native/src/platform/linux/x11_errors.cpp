/*
 * Keeps a process-wide table of watched displays and routes Xlib's two global error handlers
 * through it. A protocol error on a watched display becomes stored text that a caller takes later,
 * and one on another display goes to the handler that was installed before. DisplayConnection ties
 * the watching to ownership: it registers on construction, and closes the display before
 * unregistering. One mutex guards the table and the saved handlers.
 */
#include "platform/linux/x11_errors.h"

#include <map>
#include <mutex>
#include <utility>

namespace kelo::platform::x11 {
namespace {

struct Watched {
  std::string last_error;
  // A closed display's address can be handed out again at once; counting keeps a new owner's
  // registration when the old owner unregisters after closing.
  int watchers = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<Display*, Watched> last_error;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Code 20 with minor 0 is stored as the error text followed by " (X request 20.0)". A later error
// overwrites an untaken one.
int on_x_error(Display* display, XErrorEvent* event) {
  Registry& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.last_error.find(display);
    if (it != r.last_error.end()) {
      char text[256] = {};
      XGetErrorText(display, event->error_code, text, sizeof text);
      it->second.last_error = std::string(text) + " (X request " +
                              std::to_string(event->request_code) + "." +
                              std::to_string(event->minor_code) + ")";
      return 0;
    }
    previous = r.previous;
  }
  // Called after the lock is released, so a foreign handler never runs while the registry is held.
  return previous != nullptr ? previous(display, event) : 0;
}

// Xlib's default I/O error handler ends the process; for Kelo's own connections it returns, so
// that the connection's exit handler marks it broken instead.
int on_io_error(Display* display) {
  Registry& r = registry();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (r.last_error.count(display) > 0) return 0;
    previous = r.previous_io;
  }
  return previous != nullptr ? previous(display) : 0;
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = registry();
    // Held across both calls: a handler that fires on another thread right after installation
    // waits until the previous handlers are stored.
    std::lock_guard lock(r.mutex);
    r.previous = XSetErrorHandler(on_x_error);
    r.previous_io = XSetIOErrorHandler(on_io_error);
  });
}

void on_io_error_exit(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

}  // namespace

void watch_display_errors(Display* display) {
  install_handler_once();
  std::lock_guard lock(registry().mutex);
  ++registry().last_error[display].watchers;
}

void unwatch_display_errors(Display* display) {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().last_error.find(display);
  // The count drops only if an entry exists: 2 becomes 1 and the entry stays, 1 becomes 0 and it
  // goes, along with any untaken text.
  if (it != registry().last_error.end() && --it->second.watchers <= 0) {
    registry().last_error.erase(it);
  }
}

std::string take_display_error(Display* display) {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().last_error.find(display);
  return it == registry().last_error.end() ? std::string()
                                           : std::exchange(it->second.last_error, {});
}

DisplayConnection::DisplayConnection(Display* display) : display_(display) {
  if (display_ == nullptr) return;
  // The flag lives on the heap because Xlib keeps its address; moving the connection moves only
  // the pointer, so that address stays valid.
  broken_ = std::make_unique<bool>(false);
  watch_display_errors(display_);
  XSetIOErrorExitHandler(display_, on_io_error_exit, broken_.get());
}

DisplayConnection::~DisplayConnection() { reset(); }

DisplayConnection::DisplayConnection(DisplayConnection&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), broken_(std::move(other.broken_)) {}

DisplayConnection& DisplayConnection::operator=(DisplayConnection&& other) noexcept {
  if (this != &other) {
    // Closes the connection held so far before taking over the other one.
    reset();
    display_ = std::exchange(other.display_, nullptr);
    broken_ = std::move(other.broken_);
  }
  return *this;
}

void DisplayConnection::reset() {
  if (display_ != nullptr) {
    // Still watched while closing: closing a connection whose server is gone is an I/O error too.
    XCloseDisplay(display_);
    unwatch_display_errors(display_);
    display_ = nullptr;
  }
  // Freed only after the close, which may still write to the flag through the exit handler.
  broken_.reset();
}

}  // namespace kelo::platform::x11
