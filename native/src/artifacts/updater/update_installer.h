// Starting a verified update package's installer, and the end of Kelo that follows it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::artifacts {

struct InstallerLaunch {
  std::filesystem::path shell = "/bin/sh";
  std::filesystem::path package;
  std::string from_version;
  std::string to_version;
  std::filesystem::path app_dir;
  long wait_pid = 0;
};

// The installer's argument vector after the shell: the package, then "--from", "--to",
// "--app-dir" and "--wait-pid" with their values.
std::vector<std::string> installer_arguments(const InstallerLaunch& launch);

// Runs `<shell> <package> --from <current> --to <version> --app-dir <dir> --wait-pid <pid>` in a
// session of its own, its standard streams on /dev/null, working in "/", and not ended with Kelo.
util::Status start_update_installer(const InstallerLaunch& launch);

// Gives the log writer up to `log_flush_limit`, then ends the process with code 0 at once: no exit
// handling runs, and the children that end with Kelo (the engine servers) end with it.
[[noreturn]] void end_program_for_update(std::chrono::milliseconds log_flush_limit);

}  // namespace kelo::artifacts
