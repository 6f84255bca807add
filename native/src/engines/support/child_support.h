// What the local engines share for their child programs: a free loopback port, the kill-on-close
// group, the quoted form of paths in messages and the exit-status text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "util/result.h"

namespace kelo::engines {

// A port that was free on 127.0.0.1 at the moment of the call; nothing holds it afterwards.
util::Result<std::uint16_t> reserve_local_port();

// Paths reach children unchanged here: there is no short form to prefer.
std::filesystem::path short_path_or_unchanged(const std::filesystem::path& path);

// A new, empty kill-on-close group (cannot fail on this platform; the result keeps callers
// uniform).
util::Result<platform::KillOnCloseGroup> create_kill_on_close_job();
util::Status assign_process_to_job(platform::KillOnCloseGroup& job,
                                   const platform::ChildProcess& child);

// The quoted form of a path in messages: in double quotes, with backslash, double quote and
// non-printable characters escaped; bytes that are not UTF-8 appear as \xNN.
std::string quoted_path(const std::filesystem::path& path);
std::string quoted_text(std::string_view text);

// The warning of a server start that found another program listening on the port it reserved:
// that listener is never taken for the server.
std::string foreign_port_listener_text(std::uint16_t port, std::string_view engine);

// "exit code: N", or the signal form (see platform::describe_exit_status).
inline std::string exit_status_text(const platform::ExitStatus& status) {
  return platform::describe_exit_status(status);
}

}  // namespace kelo::engines
