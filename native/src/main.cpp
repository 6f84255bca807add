// Kelo's entry: wires the core and the platform layer together; holds no logic of its own.
#include <csignal>
#include <cstdio>

#include "app/logger.h"
#include "platform/paths.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (auto data = kelo::platform::app_local_data_dir()) {
    kelo::app::init_logger(*data / "logs");
    kelo::app::log_info("App", "Kelo diagnostics logging initialized");
  }
  while (g_stop == 0) pause();
  kelo::app::log_info("App", "Kelo stopped");
  return 0;
}
