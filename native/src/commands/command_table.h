// The registered commands of the pages.
#pragma once

#include "commands/dispatcher.h"

namespace kelo::commands {

CommandTable build_command_table();

}  // namespace kelo::commands
