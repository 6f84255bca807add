// Process entry and start-up: single instance, the application context on its own 8 MiB thread, the
// shell with its two windows, the setup hook and the run loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "core/app_handle.h"
#include "platform/autostart.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "util/result.h"

namespace kelo::app {

// For programs that stand in for Kelo in tests: runs on the UI thread once start-up is done.
struct EntryHooks {
  std::function<void(core::AppHandle& app, platform::DesktopShell& shell,
                     const commands::CommandTable& table)>
      after_setup;
};

// The whole program; returns the process exit code.
int runtime_entry(int argc, char** argv, const EntryHooks& hooks = {});

// True when one of "--autostart", "--minimized", "--silent" appears, compared whole and exactly;
// the program path counts as an argument too.
bool start_hidden(const std::vector<std::string>& args);

// Brings `main` forward: un-minimise, show, focus; a missing window is ignored.
void on_second_instance(platform::DesktopShell& shell);

struct SetupInputs {
  std::vector<std::string> args;
  platform::TrayBackend* tray = nullptr;
  platform::AutostartFacility* autostart = nullptr;
  std::optional<std::vector<std::uint8_t>> window_icon;  // no tray icon when absent
};
// Runs once on the event-loop thread when the loop is ready.
util::Status setup_app(core::AppHandle& app, platform::DesktopShell& shell,
                       const SetupInputs& inputs);

}  // namespace kelo::app
