// Focus queries for tests: the foreground window, the window tree, processes, classes and the
// layout are what the test sets; `on_query` lets a test move the focus while typing goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/desktop_focus.h"

namespace kelo::platform {

class FakeDesktopFocus final : public DesktopFocus {
 public:
  WindowId foreground_window() override;
  WindowId top_level_window(WindowId window) override;
  std::uint32_t window_process_id(WindowId window) override;
  std::string window_class(WindowId window) override;
  KeyboardLayout keyboard_layout() override;

  // Test side. A window with no top-level set is its own.
  void set_foreground(WindowId window);
  void add_window(WindowId window, WindowId top_level, std::uint32_t pid,
                  std::string window_class = {});
  void set_layout(KeyboardLayout layout);
  std::size_t foreground_queries() const;
  // Called with the number of the foreground query (0 first) before it is answered.
  std::function<void(std::size_t query)> on_query;

 private:
  struct Info {
    WindowId top_level = 0;
    std::uint32_t pid = 0;
    std::string window_class;
  };
  mutable std::mutex mutex_;
  WindowId foreground_ = 0;
  std::map<WindowId, Info> windows_;
  KeyboardLayout layout_;
  std::size_t queries_ = 0;
};

}  // namespace kelo::platform
