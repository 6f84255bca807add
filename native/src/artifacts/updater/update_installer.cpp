/*
 * Hands a package to a shell as a separate process and ends the running program. Success from
 * start_update_installer means only that the process was started, not that the installation
 * worked.
 */
#include "artifacts/updater/update_installer.h"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/logger.h"
#include "platform/process.h"

namespace kelo::artifacts {

// Each value is an argument of its own, so spaces in a path need no quoting.
std::vector<std::string> installer_arguments(const InstallerLaunch& launch) {
  return {launch.package.string(),
          "--from",
          launch.from_version,
          "--to",
          launch.to_version,
          "--app-dir",
          launch.app_dir.string(),
          "--wait-pid",
          std::to_string(launch.wait_pid)};
}

util::Status start_update_installer(const InstallerLaunch& launch) {
  platform::ProcessSpec spec;
  spec.program = launch.shell;
  spec.args = installer_arguments(launch);
  spec.working_dir = "/";
  spec.stdin_mode = platform::StdioMode::Null;
  spec.stdout_mode = platform::StdioMode::Null;
  spec.stderr_mode = platform::StdioMode::Null;
  spec.kill_with_kelo = false;
  spec.new_session = true;
  auto child = platform::spawn_process(spec);
  if (!child) return util::fail("Failed to start the installer: " + child.error());
  // The child is left to run; it outlives Kelo.
  return {};
}

void end_program_for_update(std::chrono::milliseconds log_flush_limit) {
  diagnostics::flush_logger(log_flush_limit);
  // _Exit does not flush the C streams, so buffered output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace kelo::artifacts
