/*
 * Decides which window may call which command. One table of the program's commands yields both the
 * manifests, which define allow and deny entries, and the two capabilities, which name the entries
 * each window holds. resolve_grants joins them into maps from command key to grants, and
 * PermissionModel::allows answers each query from those maps alone. The identifiers built here and
 * those looked up while resolving must match exactly, as an unknown one throws while the model is
 * built.
 */
#include "manifest/permissions.h"

#include <algorithm>
#include <stdexcept>

namespace kelo::manifest {
namespace {

// Each row holds the command, whether it gets a deny entry besides its allow entry, and the one
// window it is granted to. An empty window name, as for check_for_update, defines the entries but
// grants them to nobody, so the command is refused everywhere.
constexpr AppCommandPermission kAppCommands[] = {
    {"cancel_gpu_download", true, "main"},
    {"cancel_model_download", true, "main"},
    {"check_for_app_update", true, "main"},
    {"check_for_update", true, ""},
    {"check_gpu_downloaded", true, "main"},
    {"check_nvidia_driver", false, "main"},
    {"check_nvidia_runtime_on_path", false, "main"},
    {"clear_history", true, "main"},
    {"close_window", true, "main"},
    {"copy_to_clipboard", true, "main"},
    {"delete_gpu_binaries", true, "main"},
    {"delete_model_command", true, "main"},
    {"download_gpu_binaries", true, "main"},
    {"download_model_command", true, "main"},
    {"get_audio_input_devices", false, "main"},
    {"get_diagnostic_report", true, "main"},
    {"get_downloaded_models", true, "main"},
    {"get_engine_health", true, "main"},
    {"get_history", true, "main"},
    {"get_overlay_preferences", true, ""},
    // The overlay asks for its preferences at load but holds no grant for them: they reach it
    // with "overlay-preferences" when a recording starts.
    {"get_settings", true, "main"},
    {"hide_overlay_window", true, "overlay"},
    {"install_app_update", true, "main"},
    {"log_frontend_event", true, "main"},
    {"minimize_window", true, "main"},
    {"open_url", true, "main"},
    {"relaunch_app", true, "main"},
    {"reprocess_history_text", true, "main"},
    {"set_provider_key", true, "main"},
    {"set_settings", true, "main"},
    {"set_ui_language", false, "main"},
    {"start_dragging_command", true, "main"},
    {"start_mic_meter", true, "main"},
    {"stop_mic_meter", true, "main"},
};

// The shell's own page interfaces. Kelo's pages use none of them except event listening; their
// entries exist so that every name a page might try is refused by the same check.
constexpr std::string_view kCoreManifests[] = {"core:app",  "core:event",   "core:image",
                                               "core:menu", "core:path",    "core:resources",
                                               "core:tray", "core:webview", "core:window"};
// These manifests stay without entries, so no capability can name a permission of theirs and their
// commands are refused.
constexpr std::string_view kPluginManifests[] = {"autostart", "opener", "updater"};
constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};

// Identifiers use hyphens where command names use underscores: "get_settings" leads to
// "allow-get-settings". The entry keeps the original name beside it, so nothing has to be
// converted back.
std::string hyphenated(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "core:event" -> "event"; "opener" -> "opener".
std::string plugin_name(std::string_view manifest_key) {
  constexpr std::string_view kCorePrefix = "core:";
  if (manifest_key.substr(0, kCorePrefix.size()) == kCorePrefix) {
    return std::string(manifest_key.substr(kCorePrefix.size()));
  }
  return std::string(manifest_key);
}

// Gives the name under which a call is looked up. "get_settings" of the program's own manifest
// stays as it is, while "listen" of "core:event" becomes "plugin:event|listen".
// PermissionModel::allows must be asked with this same form.
std::string command_key(std::string_view manifest_key, const std::string& command) {
  if (manifest_key == kAppAclKey) return command;
  return "plugin:" + plugin_name(manifest_key) + "|" + command;
}

// An entry lists its command either as allowed or as denied. Defining one grants nothing until a
// capability names it.
void add_pair(PermissionManifest& manifest, std::string_view command, bool with_deny) {
  manifest.entries.push_back({allow_identifier(command), {std::string(command)}, {}});
  if (with_deny) manifest.entries.push_back({deny_identifier(command), {}, {std::string(command)}});
}

bool contains(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

// Returns the first match, or null. The pointer leads into `entries`, so it is valid only while
// the manifest lives and its entries do not change.
const PermissionEntry* PermissionManifest::find(std::string_view identifier) const {
  for (const auto& entry : entries) {
    if (entry.identifier == identifier) return &entry;
  }
  return nullptr;
}

std::span<const AppCommandPermission> app_command_permissions() { return kAppCommands; }

std::string allow_identifier(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenated(command); }

// The program's own manifest must be among these: resolve_grants looks for its key, and without it
// PermissionModel::allows would let every command that is not a plug-in's pass.
std::vector<PermissionManifest> build_permission_manifests() {
  std::vector<PermissionManifest> manifests;
  PermissionManifest app{std::string(kAppAclKey), {}, {}};
  for (const auto& command : kAppCommands) add_pair(app, command.command, command.has_deny_entry);
  manifests.push_back(std::move(app));

  PermissionManifest core{"core", {}, {}};
  // Default sets are only listed here. resolve_grants searches the entries, so a capability that
  // named "core:app:default" would throw.
  for (auto key : kCoreManifests) core.default_permissions.push_back(std::string(key) + ":default");
  manifests.push_back(std::move(core));
  for (auto key : kCoreManifests) {
    PermissionManifest manifest{std::string(key), {}, {}};
    // The only shell interface with entries; the others are known by name but have nothing to
    // grant.
    if (key == "core:event") {
      for (auto command : kEventCommands) {
        add_pair(manifest, command, true);
        manifest.default_permissions.push_back(allow_identifier(command));
      }
    }
    manifests.push_back(std::move(manifest));
  }
  for (auto key : kPluginManifests) manifests.push_back({std::string(key), {}, {}});
  return manifests;
}

// Goes through the command table once and sorts each granted command to its window. Rows with an
// empty window name match neither test.
std::vector<Capability> build_capabilities() {
  Capability main{"main-capability", {"main"}, {}};
  Capability overlay{"overlay-capability", {"overlay"}, {}};
  for (const auto& command : kAppCommands) {
    if (command.granted_to == "main") main.permissions.push_back(allow_identifier(command.command));
    if (command.granted_to == "overlay") {
      overlay.permissions.push_back(allow_identifier(command.command));
    }
  }
  for (Capability* capability : {&main, &overlay}) {
    // The manifest key in front is required, since an identifier without a colon is looked up
    // among the program's own commands. emit and emit_to are not named here, so neither window may
    // call them.
    capability->permissions.push_back("core:event:allow-listen");
    capability->permissions.push_back("core:event:allow-unlisten");
  }
  return {main, overlay};
}

// Follows each permission from its capability to the manifest entry it names, and files a grant
// under every command of that entry. The maps hold command keys, so the manifests are not
// consulted again when a call is checked.
ResolvedGrants resolve_grants(const std::vector<PermissionManifest>& manifests,
                              const std::vector<Capability>& capabilities) {
  ResolvedGrants grants;
  grants.app_manifest_present =
      std::any_of(manifests.begin(), manifests.end(),
                  [](const PermissionManifest& m) { return m.key == kAppAclKey; });
  for (const auto& capability : capabilities) {
    for (const auto& permission : capability.permissions) {
      // Splits at the last colon because manifest keys contain one themselves:
      // "core:event:allow-listen" gives "core:event" and "allow-listen". "allow-get-settings" has
      // none and belongs to the program's own manifest.
      const auto split = permission.rfind(':');
      const std::string manifest_key =
          split == std::string::npos ? std::string(kAppAclKey) : permission.substr(0, split);
      const std::string identifier =
          split == std::string::npos ? permission : permission.substr(split + 1);
      auto manifest =
          std::find_if(manifests.begin(), manifests.end(),
                       [&](const PermissionManifest& m) { return m.key == manifest_key; });
      const PermissionEntry* entry =
          manifest == manifests.end() ? nullptr : manifest->find(identifier);
      // An unknown manifest and an unknown entry end alike. Throwing makes a misspelt name show up
      // when the model is built, not later as a refused command.
      if (entry == nullptr) throw std::invalid_argument("unknown permission " + permission);
      // The grant names windows only; its list of webviews stays empty.
      const Grant grant{"local", capability.windows, {}};
      for (const auto& command : entry->allowed) {
        // Grants add up: "plugin:event|listen" gets one from each capability, so both windows may
        // listen.
        grants.allowed[command_key(manifest_key, command)].push_back(grant);
      }
      for (const auto& command : entry->denied) {
        grants.denied[command_key(manifest_key, command)].push_back(grant);
      }
    }
  }
  return grants;
}

PermissionModel::PermissionModel(std::vector<PermissionManifest> manifests,
                                 std::vector<Capability> capabilities, ResolvedGrants grants)
    : manifests_(std::move(manifests)),
      capabilities_(std::move(capabilities)),
      grants_(std::move(grants)) {}

// A call passes when a grant for its command matches and no denial does. The origin must be the
// program's own, and either the window or the webview must be listed. A command missing from both
// maps is refused.
bool PermissionModel::allows(std::string_view command, std::string_view window,
                             std::string_view webview, std::string_view origin) const {
  // A name shorter than seven characters simply compares unequal, as substr from position 0 does
  // not throw.
  const bool plugin_command = command.substr(0, 7) == "plugin:";
  if (!plugin_command && !grants_.app_manifest_present) return true;
  auto matches = [&](const Grant& grant) {
    return grant.execution_context == "local" && origin == kAppOrigin &&
           (contains(grant.windows, window) || contains(grant.webviews, webview));
  };
  auto any_match = [&](const auto& map) {
    // The lookup is exact, so a command name differing in case or in one character finds no grant.
    auto it = map.find(command);
    return it != map.end() && std::any_of(it->second.begin(), it->second.end(), matches);
  };
  // Denials come first, so one matching denial outweighs any number of grants. The capabilities
  // built above name only allow entries, which leaves this map empty for now.
  if (any_match(grants_.denied)) return false;
  return any_match(grants_.allowed);
}

PermissionModel build_permission_model() {
  auto manifests = build_permission_manifests();
  auto capabilities = build_capabilities();
  // Has to run before the moves below, because it reads both lists.
  auto grants = resolve_grants(manifests, capabilities);
  return PermissionModel(std::move(manifests), std::move(capabilities), std::move(grants));
}

std::string command_not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace kelo::manifest
