// The commands that belong to no other subsystem: the calling window's own requests (close,
// minimize, drag, hide the overlay), the relaunch, the health of the selected local engine, and web
// links opened in the user's browser.
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "commands/engine_health.h"
#include "commands/shell_services.h"
#include "dictation/session/session_state.h"
#include "platform/web_url.h"

namespace kelo::commands {
namespace {

// A window request that cannot be delivered is dropped: every window command answers null.
platform::DesktopShell* shell_of(const CommandCall& call) {
  auto services = shell_services(call.handle());
  return services ? services->shell : nullptr;
}

CommandResult close_window(CommandCall& call) {
  // Destroyed on the loop's next turn, so this answer reaches the page first.
  if (auto* shell = shell_of(call)) shell->close_window(call.window());
  return Answer::null();
}

CommandResult minimize_window(CommandCall& call) {
  if (auto* shell = shell_of(call)) shell->minimize_window(call.window());
  return Answer::null();
}

CommandResult start_dragging_command(CommandCall& call) {
  if (auto* shell = shell_of(call)) (void)shell->begin_window_drag(call.window());
  return Answer::null();
}

// The page hides its window after an error, or at the end of a hide request's fade. Not while a
// session records: that overlay is the recording's (an older dictation's error shown meanwhile, or
// a hide that crossed the newer session's show), and nothing would show it again.
CommandResult hide_overlay_window(CommandCall& call) {
  if (call.window() != "overlay") return Answer::null();
  if (auto session = call.handle().try_state<dictation::SessionState>()) {
    if (session->is_recording.load()) return Answer::null();
  }
  if (auto* shell = shell_of(call)) shell->hide_window(call.window());
  return Answer::null();
}

CommandResult relaunch_app(CommandCall& call) {
  auto services = shell_services(call.app());
  if (!services || !services->relaunch) {
    return util::fail("Failed to relaunch Kelo: the shell cannot start a new Kelo");
  }
  if (auto relaunched = services->relaunch(); !relaunched) return util::fail(relaunched.error());
  return Answer::unanswered();
}

CommandResult engine_health_command(CommandCall& call) {
  return Answer::written(serialize_engine_health(commands::get_engine_health(call.app())));
}

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// The opener gets the parser's written form, never the page's raw text: what was checked is what
// opens. Web addresses also need a host and a written form of visible ASCII without backslashes
// (which browsers would read as slashes: "https:\\host" and the like are refused instead).
CommandResult open_url(CommandCall& call) {
  auto parsed = platform::parse_absolute_url(call.args().text("url"));
  if (!parsed) return util::fail("URL is invalid");
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return util::fail("Only http/https URLs may be opened");
  }
  if (!parsed->host || parsed->host->empty() || !visible_ascii(parsed->serialized) ||
      parsed->serialized.find('\\') != std::string::npos) {
    return util::fail("URL is invalid");
  }
  auto services = shell_services(call.app());
  const auto opened = services && services->open_url
                          ? services->open_url(parsed->serialized)
                          : platform::open_in_browser(parsed->serialized);
  if (!opened) return util::fail(opened.error());
  return Answer::null();
}

}  // namespace

void register_window_commands(CommandTable& table) {
  table.bind("close_window", close_window);
  table.bind("minimize_window", minimize_window);
  table.bind("start_dragging_command", start_dragging_command);
  table.bind("hide_overlay_window", hide_overlay_window);
  table.bind("relaunch_app", relaunch_app);
  table.bind("get_engine_health", engine_health_command);
  table.bind("open_url", open_url);
}

}  // namespace kelo::commands
