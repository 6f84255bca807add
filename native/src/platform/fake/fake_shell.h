// An in-memory desktop shell for tests: windows are flags, work posted to the UI thread waits in a
// queue until the test runs it (and is dropped once run() returned), events sent to pages are
// recorded.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace kelo::platform {

class FakeShell final : public DesktopShell {
 public:
  struct WindowState {
    bool visible = false;
    bool minimized = false;
    int focus_requests = 0;
    int drags = 0;                                      // moves begun
    int creations = 0;                                  // times it was made, the first included
    std::optional<std::pair<double, double>> position;  // logical
    bool always_on_top = false;
    int raises = 0;
    int preparations = 0;  // prepare_window calls
  };

  util::Status create_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) const override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  void prepare_window(const std::string& label) override;
  void focus_window(const std::string& label) override;
  void unminimize_window(const std::string& label) override;
  void minimize_window(const std::string& label) override;
  void destroy_window(const std::string& label) override;
  bool window_visible(const std::string& label) const override;
  void close_window(const std::string& label) override;
  util::Status recreate_window(const std::string& label) override;
  // Begins only while set_primary_button_down(true), like the real pointer.
  bool begin_window_drag(const std::string& label) override;
  void set_window_position(const std::string& label, double x, double y) override;
  void set_always_on_top(const std::string& label, bool on_top) override;
  void raise_window_topmost(const std::string& label) override;
  std::optional<MonitorGeometry> primary_monitor() const override;
  void set_primary_monitor(std::optional<MonitorGeometry> monitor);
  void post_to_ui(std::function<void()> fn) override;
  void emit_to_pages(const std::string& event, const std::string& payload_json) override;
  int run(std::function<void()> on_ready) override;
  void request_exit(int code) override;
  bool has_default_icon() const override { return true; }

  // Runs the posted work (and what it posts) until the queue is empty; returns how many ran.
  int drain_ui();
  WindowState window(const std::string& label) const;
  std::vector<std::pair<std::string, std::string>> emitted() const;
  std::optional<int> exit_code() const;
  void set_primary_button_down(bool down);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, WindowSpec> specs_;
  std::map<std::string, int> creations_;
  bool button_down_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::optional<int> exit_code_;
  std::optional<MonitorGeometry> monitor_ = MonitorGeometry{1920, 1080, 1.0};
  bool ended_ = false;  // run() returned: posted work is dropped
};

}  // namespace kelo::platform
