// The application context: the fixed description of Kelo that the shell needs before it starts
// (identity, windows, content security policy, update settings, command permissions, page table,
// window icon). Built once, read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/embedded_assets.h"
#include "manifest/permissions.h"
#include "platform/shell.h"

namespace kelo::manifest {

inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; form-action 'none'; "
    "script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
// Throws std::invalid_argument on a malformed text.
SemanticVersion parse_semantic_version(const std::string& text);

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

// The update plug-in's settings, keyed `updater`.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::vector<platform::WindowSpec> windows;  // `main`, then `overlay`
  std::string content_security_policy;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
  UpdaterConfig updater;
  PackageInfo package;
  PermissionModel permissions;
  std::vector<std::string> page_scripts;
  PageTable pages;
  std::optional<std::vector<std::uint8_t>> window_icon_rgba;  // 32x32, 4096 bytes
};

// Only copies constants; takes the page table from its caller.
AppContext build_app_context(PageTable pages);

// The window icon built into the program, when present and well-formed.
std::optional<std::vector<std::uint8_t>> embedded_window_icon();

}  // namespace kelo::manifest
