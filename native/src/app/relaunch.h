// Starting Kelo again (after an update is installed): the new process is started first, with this
// one's arguments, and waits for this one to end before it takes the single instance; this one
// then leaves. When the new process cannot start, this Kelo runs on.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo::app {

// Carries the process id of the Kelo that started this one.
inline constexpr std::string_view kRelaunchWaitPidVariable = "KELO_RELAUNCH_WAIT_PID";
inline constexpr std::chrono::milliseconds kRelaunchWaitLimit{10000};

// Starts the program at `executable` (this process's own file by default: after an update has
// replaced it, the new one) with `args` minus the program path, detached, with
// KELO_RELAUNCH_WAIT_PID set to this process. The error, "Failed to relaunch Kelo: {e}", is
// logged at ERROR "App".
util::Status start_relaunched_kelo(const std::vector<std::string>& args,
                                   std::optional<std::filesystem::path> executable = std::nullopt);

// Before the single-instance check: when this process was started by a relaunch, waits until the
// Kelo that started it has ended (at most `limit`; after that the check hands over to it as to any
// running Kelo). Removes the variable, so nothing this process starts inherits it.
void wait_for_relaunching_kelo(std::chrono::milliseconds limit = kRelaunchWaitLimit);

}  // namespace kelo::app
