/*
 * Keeps windows as records in a map and UI work as a queue that runs on whichever thread calls
 * run() or drain_ui(). Destroying a window erases its record, but its spec and creation count stay
 * under the label, which is what recreate_window() builds on. Showing, hiding and similar changes
 * ignore a label that has no window. One mutex guards the state and is released while posted work
 * runs, since that work may call back into the shell.
 */
#include "platform/fake/fake_shell.h"

namespace kelo::platform {

util::Status FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // Checked before anything is stored, so a refused duplicate leaves the spec, state and count as
  // they were.
  if (windows_.count(spec.label) != 0) return util::fail("window " + spec.label + " exists");
  specs_.insert_or_assign(spec.label, spec);
  WindowState& window = windows_[spec.label];
  window.visible = spec.visible;
  // The count lives outside the window record, so it survives a destroy: the first creation gives
  // 1, the next one after a destroy gives 2.
  window.creations = ++creations_[spec.label];
  return {};
}
bool FakeShell::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) != 0;
}
void FakeShell::show_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = true;
}
void FakeShell::hide_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = false;
}
void FakeShell::prepare_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) ++it->second.preparations;
}
void FakeShell::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) ++it->second.focus_requests;
}
void FakeShell::unminimize_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = false;
}
void FakeShell::minimize_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = true;
}
void FakeShell::destroy_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}
bool FakeShell::window_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}
void FakeShell::close_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  // The window stays in place, and has_window() stays true, until the queue is drained. The label
  // is captured by copy because the caller's string may be gone by then.
  queue_.push_back([this, label] { destroy_window(label); });
}
util::Status FakeShell::recreate_window(const std::string& label) {
  WindowSpec spec;
  {
    std::lock_guard lock(mutex_);
    // A window that exists counts as success and is left untouched, its visibility included.
    if (windows_.count(label) != 0) return {};
    auto it = specs_.find(label);
    if (it == specs_.end()) return util::fail("no window " + label + " was ever created");
    spec = it->second;
  }
  // Working on a copy lets the lock go before create_window() takes it again. The new window
  // starts hidden whatever the first spec said, and create_window() stores this changed spec as
  // the remembered one.
  spec.visible = false;
  return create_window(spec);
}
bool FakeShell::begin_window_drag(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !button_down_) return false;
  ++it->second.drags;
  return true;
}
void FakeShell::set_primary_button_down(bool down) {
  std::lock_guard lock(mutex_);
  button_down_ = down;
}
void FakeShell::set_window_position(const std::string& label, double x, double y) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.position = {x, y};
}
void FakeShell::set_always_on_top(const std::string& label, bool on_top) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.always_on_top = on_top;
}
void FakeShell::raise_window_topmost(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    // Raising also shows a hidden window, but leaves its minimized flag alone.
    it->second.visible = true;
    it->second.always_on_top = true;
    ++it->second.raises;
  }
}
std::optional<MonitorGeometry> FakeShell::primary_monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}
void FakeShell::set_primary_monitor(std::optional<MonitorGeometry> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}
void FakeShell::post_to_ui(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  queue_.push_back(std::move(fn));
}
void FakeShell::emit_to_pages(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  emitted_.emplace_back(event, payload_json);
}
int FakeShell::run(std::function<void()> on_ready) {
  // Called without the lock, so it can create windows and post work, which the drain below then
  // runs. Nothing here waits for request_exit(): the run ends once the queue is empty, with code 0
  // if none was requested.
  on_ready();
  drain_ui();
  std::lock_guard lock(mutex_);
  // Set under the same lock as the clearing, so work posted by another thread after the drain is
  // dropped either here or by the check in post_to_ui().
  ended_ = true;
  queue_.clear();
  return exit_code_.value_or(0);
}
void FakeShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // Only records the code: queued work still runs, and a later request replaces an earlier one.
  exit_code_ = code;
}
int FakeShell::drain_ui() {
  int count = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return count;
      // Taken out under the lock but run without it, because the work may post more and would
      // otherwise deadlock. If A posts B, both run here and the result is 2; work that keeps
      // posting itself keeps this from returning.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++count;
  }
}
FakeShell::WindowState FakeShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // A destroyed window reads the same as one never made, with creations at 0.
  return it == windows_.end() ? WindowState{} : it->second;
}
std::vector<std::pair<std::string, std::string>> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}
std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace kelo::platform
