// The commands Kelo registers: every body file under commands/ binds its bodies to the declared
// names in one registration function, and build_command_table calls each of them.
#pragma once

#include "commands/dispatcher.h"

namespace kelo::commands {

CommandTable build_command_table();

}  // namespace kelo::commands
