/*
 * Answers focus queries from state that a test has stored, with one mutex so that test and typing
 * code can run on different threads. The foreground query is the one that calls back into the
 * test, passing a number from the counter that foreground_queries() reports.
 */
#include "platform/fake/fake_desktop_focus.h"

namespace kelo::platform {

WindowId FakeDesktopFocus::foreground_window() {
  std::size_t query = 0;
  {
    std::lock_guard lock(mutex_);
    query = queries_++;
  }
  // Runs with the mutex released, because the callback may call set_foreground(), which locks it
  // again. The foreground is read afterwards, so a change made here already shows in this answer.
  if (on_query) on_query(query);
  std::lock_guard lock(mutex_);
  return foreground_;
}

WindowId FakeDesktopFocus::top_level_window(WindowId window) {
  std::lock_guard lock(mutex_);
  if (window == 0) return 0;
  const auto it = windows_.find(window);
  // After add_window(5, 2, ...) window 5 gives 2; window 7, never added, gives 7.
  return it == windows_.end() || it->second.top_level == 0 ? window : it->second.top_level;
}

std::uint32_t FakeDesktopFocus::window_process_id(WindowId window) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.pid;
}

std::string FakeDesktopFocus::window_class(WindowId window) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(window);
  return it == windows_.end() ? std::string() : it->second.window_class;
}

KeyboardLayout FakeDesktopFocus::keyboard_layout() {
  std::lock_guard lock(mutex_);
  return layout_;
}

void FakeDesktopFocus::set_foreground(WindowId window) {
  std::lock_guard lock(mutex_);
  foreground_ = window;
}

void FakeDesktopFocus::add_window(WindowId window, WindowId top_level, std::uint32_t pid,
                                  std::string window_class) {
  std::lock_guard lock(mutex_);
  windows_[window] = Info{top_level, pid, std::move(window_class)};
}

void FakeDesktopFocus::set_layout(KeyboardLayout layout) {
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
}

std::size_t FakeDesktopFocus::foreground_queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

}  // namespace kelo::platform
