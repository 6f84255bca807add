#include "platform/linux/x11_errors.h"

#include <map>
#include <mutex>
#include <utility>

namespace kelo::platform::x11 {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<Display*, std::string> last_error;
  XErrorHandler previous = nullptr;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

int on_x_error(Display* display, XErrorEvent* event) {
  Registry& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.last_error.find(display);
    if (it != r.last_error.end()) {
      char text[256] = {};
      XGetErrorText(display, event->error_code, text, sizeof text);
      it->second = std::string(text) + " (X request " + std::to_string(event->request_code) + "." +
                   std::to_string(event->minor_code) + ")";
      return 0;
    }
    previous = r.previous;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.previous = XSetErrorHandler(on_x_error);
  });
}

void on_io_error_exit(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

}  // namespace

void watch_display_errors(Display* display) {
  install_handler_once();
  std::lock_guard lock(registry().mutex);
  registry().last_error.emplace(display, std::string());
}

void unwatch_display_errors(Display* display) {
  std::lock_guard lock(registry().mutex);
  registry().last_error.erase(display);
}

std::string take_display_error(Display* display) {
  std::lock_guard lock(registry().mutex);
  const auto it = registry().last_error.find(display);
  return it == registry().last_error.end() ? std::string() : std::exchange(it->second, {});
}

DisplayConnection::DisplayConnection(Display* display) : display_(display) {
  if (display_ == nullptr) return;
  broken_ = std::make_unique<bool>(false);
  watch_display_errors(display_);
  XSetIOErrorExitHandler(display_, on_io_error_exit, broken_.get());
}

DisplayConnection::~DisplayConnection() { reset(); }

DisplayConnection::DisplayConnection(DisplayConnection&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), broken_(std::move(other.broken_)) {}

DisplayConnection& DisplayConnection::operator=(DisplayConnection&& other) noexcept {
  if (this != &other) {
    reset();
    display_ = std::exchange(other.display_, nullptr);
    broken_ = std::move(other.broken_);
  }
  return *this;
}

void DisplayConnection::reset() {
  if (display_ != nullptr) {
    unwatch_display_errors(display_);
    XCloseDisplay(display_);
    display_ = nullptr;
  }
  broken_.reset();
}

}  // namespace kelo::platform::x11
