// Which window may call which command. Permission manifests name the permission to call a command
// ("allow-get-settings") and its refusal; one capability per window lists the permissions it
// holds; the resolved grants (command -> windows) are what the check consults for every
// invocation, before the dispatcher sees it. All of it is fixed when the context is built.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::manifest {

// The origin of the program's own pages; a call from any other origin is refused.
inline constexpr std::string_view kAppOrigin = "kelo://localhost";
// Key of the application's own permission manifest in the table of manifests.
inline constexpr std::string_view kAppAclKey = "__app-acl__";

struct PermissionEntry {
  std::string identifier;            // "allow-get-settings"
  std::vector<std::string> allowed;  // one name in an "allow-" entry
  std::vector<std::string> denied;   // one name in a "deny-" entry
};

struct PermissionManifest {
  std::string key;                               // "__app-acl__", "core:event", "opener", ...
  std::vector<std::string> default_permissions;  // the default set (none for the application)
  std::vector<PermissionEntry> entries;
  const PermissionEntry* find(std::string_view identifier) const;
};

// One per window. A permission is "<entry>" of the application manifest or
// "<manifest key>:<entry>" of a shell manifest ("core:event:allow-listen").
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// A grant lets calls from the program's own pages ("local") in the matching windows through.
struct Grant {
  std::string execution_context = "local";
  std::vector<std::string> windows;   // exact labels
  std::vector<std::string> webviews;  // exact labels
};

struct ResolvedGrants {
  // Keys: application command names, or "plugin:<plug-in>|<command>"; sorted by name.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  bool app_manifest_present = true;
};

// One application command of the manifest: whether it has a "deny-" entry, and the window
// granted it (empty: no window).
struct AppCommandPermission {
  std::string_view command;
  bool has_deny_entry;
  std::string_view granted_to;
};
// The 34 names of the application manifest, alphabetical.
std::span<const AppCommandPermission> app_command_permissions();

// "allow-" + the name with every underscore replaced by a hyphen.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The application's manifest first, then the shell's own.
std::vector<PermissionManifest> build_permission_manifests();
// `main`, then `overlay`.
std::vector<Capability> build_capabilities();
// Throws std::invalid_argument for a permission no manifest holds.
ResolvedGrants resolve_grants(const std::vector<PermissionManifest>& manifests,
                              const std::vector<Capability>& capabilities);

class PermissionModel {
 public:
  PermissionModel() = default;
  PermissionModel(std::vector<PermissionManifest> manifests, std::vector<Capability> capabilities,
                  ResolvedGrants grants);

  // True when the window (and its web view, which carries the same label) may call the command
  // from the page origin. Names compare byte for byte.
  bool allows(std::string_view command, std::string_view window, std::string_view webview,
              std::string_view origin) const;

  const std::vector<PermissionManifest>& manifests() const { return manifests_; }
  const std::vector<Capability>& capabilities() const { return capabilities_; }
  const ResolvedGrants& grants() const { return grants_; }

 private:
  std::vector<PermissionManifest> manifests_;
  std::vector<Capability> capabilities_;
  ResolvedGrants grants_;
};

// Steps 7 and 8 of building the context: the manifests, then the grants resolved from the
// capabilities.
PermissionModel build_permission_model();

// "Command {name} not allowed by ACL"
std::string command_not_allowed_text(std::string_view name);

}  // namespace kelo::manifest
