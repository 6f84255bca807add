// Later launches of Kelo that reach this instance. One that arrives while this instance is still
// starting (no windows yet) is remembered and served once start-up is done; after the event loop
// has ended, launches are dropped.
#pragma once

#include <mutex>

#include "platform/shell.h"

namespace kelo::app {

class SecondLaunchRelay {
 public:
  // Any thread: a later launch asked to see the settings window.
  void arrived();
  // UI thread, once the windows exist and start-up is done: serves a remembered launch now and
  // every later one through the shell's UI queue.
  void serve(platform::DesktopShell& shell);
  // The loop has ended: nothing is served any more.
  void stop();

 private:
  std::mutex mutex_;
  platform::DesktopShell* shell_ = nullptr;
  bool pending_ = false;
  bool stopped_ = false;
};

}  // namespace kelo::app
