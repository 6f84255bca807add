// The overlay as the screen shows it, frame by frame: a thread grabs the overlay window's area from
// the screen once per display frame (16 ms) and notes for each grab whether the window was on the
// screen and how many of its pixels show the pill's accent (the orange logo mark and level bars).
// A grab of a shown window without them is a blank frame: the dark pill with no content, as a first
// show or a fade-out through black draws it on a desktop without a compositor.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::testing {

struct OverlayFrame {
  std::chrono::steady_clock::time_point at;
  bool shown = false;  // the window was viewable, its shape (when it has one) not empty
  int accent_pixels = 0;
  // Fewer accent pixels than this: no content (the logo mark alone has several times as many).
  static constexpr int kContentPixels = 30;
  bool content() const { return shown && accent_pixels >= kContentPixels; }
  bool blank() const { return shown && accent_pixels < kContentPixels; }
};

// The pill's accent, #FE4200, at full strength; a fade over black darkens it below this.
inline bool accent_pixel(unsigned r, unsigned g, unsigned b) {
  return r >= 200 && g >= 30 && g <= 110 && b <= 60;
}

class OverlayFrameGrabber {
 public:
  // Grabs `window` on `display` from now on, until stop() or the end of the object.
  OverlayFrameGrabber(const std::string& display, Window window,
                      std::chrono::milliseconds period = std::chrono::milliseconds(16))
      : window_(window), period_(period), display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    // The window may go while it is grabbed; Xlib's default handler would end the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    thread_ = std::thread([this] { run(); });
  }
  ~OverlayFrameGrabber() {
    stop();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OverlayFrameGrabber(const OverlayFrameGrabber&) = delete;
  OverlayFrameGrabber& operator=(const OverlayFrameGrabber&) = delete;

  bool ok() const { return display_ != nullptr; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<OverlayFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Whether a grab at or after `since` found the window off the screen.
  bool hidden_since(std::chrono::steady_clock::time_point since) const {
    std::lock_guard lock(mutex_);
    for (const auto& frame : frames_) {
      if (frame.at >= since && !frame.shown) return true;
    }
    return false;
  }

 private:
  void run() {
    for (auto next = std::chrono::steady_clock::now(); !stop_; next += period_) {
      std::this_thread::sleep_until(next);
      OverlayFrame frame = grab();
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    }
  }

  OverlayFrame grab() {
    OverlayFrame frame;
    frame.at = std::chrono::steady_clock::now();
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window_, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      return frame;
    }
    // Shaped to a pixel or two while it waits for its page, a window shows nothing of the pill.
    Bool bounding_shaped = False, clip_shaped = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    if (XShapeQueryExtents(display_, window_, &bounding_shaped, &bx, &by, &bw, &bh, &clip_shaped,
                           &cx, &cy, &cw, &ch) != 0 &&
        bounding_shaped && (bw < kPillSide || bh < kPillSide)) {
      return frame;
    }
    int x = 0, y = 0;
    Window child = 0;
    const Window root = DefaultRootWindow(display_);
    if (!XTranslateCoordinates(display_, window_, root, 0, 0, &x, &y, &child)) return frame;
    frame.shown = true;
    // The screen as it shows (the root window's contents), not the window's own pixels.
    XImage* image = XGetImage(display_, root, x, y, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return frame;
    for (int row = 0; row < image->height; ++row) {
      for (int col = 0; col < image->width; ++col) {
        const unsigned long pixel = XGetPixel(image, col, row);
        const unsigned r = (pixel & image->red_mask) >> 16, g = (pixel & image->green_mask) >> 8,
                       b = pixel & image->blue_mask;
        if (accent_pixel(r, g, b)) ++frame.accent_pixels;
      }
    }
    XDestroyImage(image);
    return frame;
  }

  static constexpr unsigned kPillSide = 8;  // a pill is larger than this both ways

  Window window_;
  std::chrono::milliseconds period_;
  Display* display_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<OverlayFrame> frames_;
  std::thread thread_;
};

// A show, from `since` (the press): when the window was first on the screen and first showed its
// content, and how many blank frames came before that content.
struct OverlayShow {
  std::optional<double> shown_ms, content_ms;
  int blank_frames = 0;
};

inline OverlayShow overlay_show(const std::vector<OverlayFrame>& frames,
                                std::chrono::steady_clock::time_point since) {
  OverlayShow show;
  const auto ms = [since](const OverlayFrame& frame) {
    return std::chrono::duration<double, std::milli>(frame.at - since).count();
  };
  for (const auto& frame : frames) {
    if (frame.at < since) continue;
    if (frame.shown && !show.shown_ms) show.shown_ms = ms(frame);
    if (frame.content()) {
      show.content_ms = ms(frame);
      break;
    }
    if (frame.blank()) ++show.blank_frames;
  }
  return show;
}

// A hide, from `since` (the hide request): the blank frames (the pill drawn without its content,
// a fade through black) before the window left the screen, and when it left.
struct OverlayHide {
  std::optional<double> gone_ms;
  int blank_frames = 0;
};

inline OverlayHide overlay_hide(const std::vector<OverlayFrame>& frames,
                                std::chrono::steady_clock::time_point since) {
  OverlayHide hide;
  for (const auto& frame : frames) {
    if (frame.at < since) continue;
    if (!frame.shown) {
      hide.gone_ms = std::chrono::duration<double, std::milli>(frame.at - since).count();
      break;
    }
    if (frame.blank()) ++hide.blank_frames;
  }
  return hide;
}

}  // namespace kelo::testing
