/*
 * Puts the permission check in front of the dispatcher: a page's call is either refused through
 * its reply or moved into an Invocation and dispatched.
 */
#include "commands/checked_invoke.h"

namespace kelo::commands {

void checked_invoke(const manifest::PermissionModel& permissions, const CommandTable& table,
                    core::AppHandle& app, platform::PageInvocation invocation,
                    platform::InvokeReply reply) {
  // Each window hosts one view, which carries the window's label.
  if (!permissions.allows(invocation.command, invocation.window, invocation.window,
                          invocation.origin)) {
    reply(false, manifest::command_not_allowed_text(invocation.command));
    return;
  }
  // Copied because the next statement moves the command name away, while the not-found text still
  // needs it. reply is likewise passed on without a move, so that it can still answer when no
  // command matches.
  std::string name = invocation.command;
  Invocation call{std::move(invocation.command), std::move(invocation.args),
                  invocation.bytes_payload, std::move(invocation.window), Responder(reply)};
  if (!dispatch_invoke(table, app, std::move(call))) reply(false, command_not_found_text(name));
}

platform::InvokeHandler checked_invoke_handler(const manifest::PermissionModel& permissions,
                                               const CommandTable& table, core::AppHandle& app) {
  return [&permissions, &table, &app](platform::PageInvocation invocation,
                                      platform::InvokeReply reply) {
    checked_invoke(permissions, table, app, std::move(invocation), std::move(reply));
  };
}

}  // namespace kelo::commands
