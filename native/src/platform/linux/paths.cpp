/*
 * Works out the folders Kelo uses from environment variables and prepares a private runtime
 * folder. The variables pass through one helper that accepts absolute paths alone; configuration,
 * data and cache fall back to a child of HOME, and without that the result is empty, which the
 * application-specific variants pass on. The runtime folder is checked on disk as well: if the one
 * from the environment does not fit, a per-user folder under the temp folder is created or
 * verified.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "util/os_error.h"

namespace kelo::platform {
namespace fs = std::filesystem;

namespace {
// Unset, empty and relative values all give nullopt, so callers have a single case to handle.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid for XDG variables and are ignored.
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_child(const char* relative) {
  auto home = env_path("HOME");
  if (!home) return std::nullopt;
  return *home / relative;
}
}  // namespace

std::optional<fs::path> user_config_dir() {
  if (auto dir = env_path("XDG_CONFIG_HOME")) return dir;
  return home_child(".config");
}

std::optional<fs::path> user_data_dir() {
  if (auto dir = env_path("XDG_DATA_HOME")) return dir;
  return home_child(".local/share");
}

fs::path temp_dir() {
  if (auto dir = env_path("TMPDIR")) return *dir;
  return "/tmp";
}

std::optional<fs::path> private_runtime_dir() { return env_path("XDG_RUNTIME_DIR"); }

std::optional<fs::path> user_cache_dir() {
  if (auto dir = env_path("XDG_CACHE_HOME")) return dir;
  return home_child(".cache");
}

util::Status ensure_private_folder(const fs::path& folder) {
  // Appended: GCC 12 warns falsely (-Wrestrict) on a literal prepended to a temporary at -O3.
  std::string shown = "\"";
  shown += folder.string();
  shown += '"';
  // An existing entry is no failure yet; the checks below decide whether it can be used. Only the
  // last path component is created, so the parent must exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::fail("Failed to create the folder " + shown + ": " + util::last_os_error_text());
  }
  struct stat info {};
  // lstat() does not follow a symbolic link, so a link under this name fails the folder test below
  // instead of leading elsewhere.
  if (::lstat(folder.c_str(), &info) != 0) {
    return util::fail("Failed to inspect the folder " + shown + ": " + util::last_os_error_text());
  }
  if (!S_ISDIR(info.st_mode)) return util::fail("The folder " + shown + " is not a folder");
  if (info.st_uid != ::geteuid()) {
    return util::fail("The folder " + shown + " belongs to another user");
  }
  // The mask picks the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and is not touched.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return util::fail("Failed to make the folder " + shown +
                      " private: " + util::last_os_error_text());
  }
  return {};
}

util::Result<fs::path> user_runtime_dir() {
  if (auto dir = env_path("XDG_RUNTIME_DIR")) {
    struct stat info {};
    // A folder that is missing or owned by another user is passed over without an error, and the
    // fallback below is used.
    if (::stat(dir->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
      return *dir;
    }
  }
  // The temp folder is shared by every user: a folder of our own, under a per-user name.
  const fs::path own =
      temp_dir() / (std::string(kAppIdentifier) + "-" + std::to_string(::geteuid()));
  if (auto ready = ensure_private_folder(own); !ready) return util::fail(ready.error());
  return own;
}

std::optional<fs::path> app_config_dir() {
  auto base = user_config_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<fs::path> app_local_data_dir() {
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running binary, so the result depends neither on
  // argv[0] nor on the working directory.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

}  // namespace kelo::platform
