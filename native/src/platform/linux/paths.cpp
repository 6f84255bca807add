#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace kelo::platform {
namespace fs = std::filesystem;

namespace {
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

fs::path user_runtime_dir() {
  if (auto dir = env_path("XDG_RUNTIME_DIR")) return *dir;
  return temp_dir();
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
