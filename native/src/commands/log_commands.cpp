// A page's own line in the diagnostics log, and the diagnostic report the user copies.
#include <optional>
#include <string_view>

#include "commands/command_table.h"
#include "diagnostics/logger.h"

namespace kelo::commands {
namespace {

// The page chooses every part of its line; the logger only formats and queues it.
CommandResult log_frontend_event(CommandCall& call) {
  const CallArgs& args = call.args();
  const std::string* session = args.optional_text("session");
  diagnostics::log_event(args.text("level"), args.text("tag"),
                         session != nullptr ? diagnostics::LogContext(*session) : std::nullopt,
                         args.text("message"));
  return Answer::null();
}

}  // namespace

void register_log_commands(CommandTable& table) {
  table.bind("log_frontend_event", log_frontend_event);
}

}  // namespace kelo::commands
