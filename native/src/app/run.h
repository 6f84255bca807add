// Process entry and start-up: single instance, the application context on its own 8 MiB thread, the
// shell with its two windows, the setup hook and the run loop.
#pragma once

#include <string>
#include <vector>

#include "app/setup.h"
#include "platform/shell.h"

namespace kelo::app {

// The whole program; returns the process exit code.
int runtime_entry(int argc, char** argv);

// Brings `main` forward: un-minimise, show, focus; a missing window is ignored.
void on_second_instance(platform::DesktopShell& shell);

}  // namespace kelo::app
