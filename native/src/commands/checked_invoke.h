// The one path of every command from a page: the calling window's grant for the command at the
// page's origin first, then the dispatcher. A refused call gets "Command {name} not allowed by ACL"
// and nothing else happens: no log line, no body.
#pragma once

#include "commands/dispatcher.h"
#include "core/app_handle.h"
#include "manifest/permissions.h"
#include "platform/shell.h"

namespace kelo::commands {

void checked_invoke(const manifest::PermissionModel& permissions, const CommandTable& table,
                    core::AppHandle& app, platform::PageInvocation invocation,
                    platform::InvokeReply reply);

// The shell's invoke handler over the checked path; the three references must outlive the shell.
platform::InvokeHandler checked_invoke_handler(const manifest::PermissionModel& permissions,
                                               const CommandTable& table, core::AppHandle& app);

}  // namespace kelo::commands
