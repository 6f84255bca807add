// The user's folders, as the platform names them. Each may be absent when the session gives no
// home.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace kelo::platform {

inline constexpr std::string_view kAppIdentifier = "com.kelo.app";

// Roaming data (settings, key store): $XDG_CONFIG_HOME or ~/.config.
std::optional<std::filesystem::path> user_config_dir();
// Local data (logs, history, models): $XDG_DATA_HOME or ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
// The user's own runtime folder (instance lock and socket, tray icon): $XDG_RUNTIME_DIR when it is
// a folder of this user, else "com.kelo.app-<uid>" in the temp folder, made private. Fails when
// that folder is a link or belongs to another user: nothing is put where others can reach it.
util::Result<std::filesystem::path> user_runtime_dir();
// $XDG_RUNTIME_DIR alone: the session's own folder, private to the user; absent when unset.
std::optional<std::filesystem::path> private_runtime_dir();
// Non-essential cached data: $XDG_CACHE_HOME or ~/.cache.
std::optional<std::filesystem::path> user_cache_dir();
std::filesystem::path temp_dir();

// Creates `folder` (mode 0700) when missing, then checks it with lstat: a real folder, owned by
// this user; group and other access is removed. The error names the folder and the problem.
util::Status ensure_private_folder(const std::filesystem::path& folder);

// The same folders joined with the application identifier.
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_local_data_dir();

// The running executable, and the folder that holds it.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

}  // namespace kelo::platform
