#include "app/second_launch.h"

#include <utility>

#include "app/run.h"

namespace kelo::app {

void SecondLaunchRelay::arrived() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (shell_ == nullptr) {
    pending_ = true;
    return;
  }
  // Posted under the lock: stop() cannot let the shell go while this is under way.
  platform::DesktopShell* shell = shell_;
  shell->post_to_ui([shell] { on_second_instance(*shell); });
}

void SecondLaunchRelay::serve(platform::DesktopShell& shell) {
  bool pending = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    shell_ = &shell;
    pending = std::exchange(pending_, false);
  }
  if (pending) on_second_instance(shell);
}

void SecondLaunchRelay::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  shell_ = nullptr;
  pending_ = false;
}

}  // namespace kelo::app
