// Process entry and start-up: single instance, the application context on its own 8 MiB thread, the
// shell with its two windows, the setup hook and the run loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/setup.h"
#include "commands/dispatcher.h"
#include "core/app_handle.h"
#include "platform/autostart.h"
#include "platform/shell.h"

namespace kelo::app {

// For programs that stand in for Kelo in tests and benchmarks.
struct EntryHooks {
  // Runs once the shell and its windows exist, before Kelo registers its clipboard and runs the
  // setup hook: what it registers with the handle takes the place of Kelo's own (the first
  // registration of a type stands).
  std::function<void(core::AppHandle& app, platform::DesktopShell& shell)> before_setup;
  // The recording session's entry points that the keyboard hook calls, unless given.
  std::optional<dictation::SessionEntryPoints> session;
  // Runs on the UI thread once start-up is done.
  std::function<void(core::AppHandle& app, platform::DesktopShell& shell,
                     const commands::CommandTable& table)>
      after_setup;
};

// The whole program; returns the process exit code.
int runtime_entry(int argc, char** argv, const EntryHooks& hooks = {});

// Brings `main` forward: un-minimise, show, focus; a missing window is ignored.
void on_second_instance(platform::DesktopShell& shell);

}  // namespace kelo::app
