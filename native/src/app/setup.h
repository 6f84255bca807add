// The setup hook: brings Kelo up once, on the event-loop thread, when the loop is ready, in a fixed
// order (logger, settings, hotkey, start at login, launch arguments, settings window, tray, its
// listener, the managed state, the engine warm-up, the hook callbacks, the keyboard hook). Each
// step leaves a line in the log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_entry.h"
#include "platform/autostart.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "util/result.h"

namespace kelo::app {

// True when one of "--autostart", "--minimized", "--silent" appears, compared whole and exactly;
// the program path counts as an argument too.
bool start_hidden(const std::vector<std::string>& args);

struct SetupInputs {
  std::vector<std::string> args;
  platform::TrayBackend* tray = nullptr;
  platform::AutostartFacility* autostart = nullptr;
  std::optional<std::vector<std::uint8_t>> window_icon;  // no tray icon when absent
  // The desktop's keyboard hook (X11) unless given.
  std::shared_ptr<dictation::KeyboardHook> hook;
  // The recording session's entry points unless given.
  std::optional<dictation::SessionEntryPoints> session;
};

// Runs once on the event-loop thread when the loop is ready. An error ends start-up: the caller
// writes "Failed to setup app: {e}" and exits with 101. Steps done before a failure stay done.
util::Status setup_app(core::AppHandle& app, platform::DesktopShell& shell,
                       const SetupInputs& inputs);

}  // namespace kelo::app
