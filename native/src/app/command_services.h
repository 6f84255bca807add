// What start-up hands the command bodies (commands/ lies below app/): the shell's windows, start at
// login after a settings save, the relaunch and the browser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/shell_services.h"
#include "platform/autostart.h"
#include "platform/shell.h"

namespace kelo::app {

// `shell` and `autostart` must outlive every command; `args` are this process's launch arguments,
// the program path first. Without a start-at-login facility, a save leaves the registration alone.
std::shared_ptr<commands::ShellServices> make_shell_services(platform::DesktopShell& shell,
                                                             platform::AutostartFacility* autostart,
                                                             std::vector<std::string> args);

}  // namespace kelo::app
