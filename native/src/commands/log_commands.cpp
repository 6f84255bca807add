// A page's own line in the diagnostics log, and the diagnostic report the user copies.
#include <optional>
#include <string_view>

#include "commands/command_table.h"
#include "commands/shell_services.h"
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

// The builder reads files (settings, models, runtime folders, the log's tail): blocking pool.
CommandResult get_diagnostic_report(CommandCall& call) {
  core::AppHandle& app = call.app();
  auto services = shell_services(app);
  auto report = call.run_worker("Diagnostic report", [&]() -> util::Result<std::string> {
    if (!services || !services->build_diagnostic_report) {
      return util::fail(std::string(kDiagnosticReportUnavailable));
    }
    return services->build_diagnostic_report(app);
  });
  if (!report) return util::fail(report.error());
  return Answer::string(*report);
}

}  // namespace

void register_log_commands(CommandTable& table) {
  table.bind("log_frontend_event", log_frontend_event);
  table.bind("get_diagnostic_report", get_diagnostic_report);
}

}  // namespace kelo::commands
