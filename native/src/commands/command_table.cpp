#include "commands/command_table.h"

namespace kelo::commands {

CommandTable build_command_table() {
  CommandTable table;
  return table;
}

}  // namespace kelo::commands
