// The update commands: `check_for_app_update` and `install_app_update`.
#pragma once

#include "commands/dispatcher.h"

namespace kelo::commands {

void register_update_commands(CommandTable& table);

}  // namespace kelo::commands
