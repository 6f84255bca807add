#include "commands/command_table.h"

namespace kelo::commands {

// One line per file of command bodies: `KELO_BODIES(window) \` stands for the file
// window_commands.cpp (built in by its name), which defines
//   void register_window_commands(CommandTable& table);
// and binds each of its bodies there with table.bind("close_window", ...). A declared command
// whose body is not bound answers "Command {name} not found".
// clang-format off
#define KELO_COMMAND_BODY_FILES(KELO_BODIES) \
  KELO_BODIES(window) \
  KELO_BODIES(history) \
  KELO_BODIES(microphone) \
  KELO_BODIES(log) \
  KELO_BODIES(settings) \
  KELO_BODIES(model) \
  KELO_BODIES(gpu) \
  KELO_BODIES(reprocess) \
  KELO_BODIES(update) \
  /* end of the list */
// clang-format on

#define KELO_DECLARE_BODIES(group) void register_##group##_commands(CommandTable& table);
KELO_COMMAND_BODY_FILES(KELO_DECLARE_BODIES)
#undef KELO_DECLARE_BODIES

CommandTable build_command_table() {
  CommandTable table;
#define KELO_REGISTER_BODIES(group) register_##group##_commands(table);
  KELO_COMMAND_BODY_FILES(KELO_REGISTER_BODIES)
#undef KELO_REGISTER_BODIES
  return table;
}

}  // namespace kelo::commands
