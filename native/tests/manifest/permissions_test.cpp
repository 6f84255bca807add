// The permission model as the context builds it: the manifests, the two capabilities, the resolved
// grants, and the check that runs before the dispatcher for every name, window and origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "manifest/app_context.h"
#include "manifest/permissions.h"
#include "manifest/update_config.h"

using namespace kelo::manifest;

namespace {

// The application commands and the window granted each (empty: none).
const std::vector<std::pair<std::string, std::string>> kGranted = {
    {"cancel_gpu_download", "main"},
    {"cancel_model_download", "main"},
    {"check_for_app_update", "main"},
    {"check_for_update", ""},
    {"check_gpu_downloaded", "main"},
    {"check_nvidia_driver", "main"},
    {"check_nvidia_runtime_on_path", "main"},
    {"clear_history", "main"},
    {"close_window", "main"},
    {"copy_to_clipboard", "main"},
    {"delete_gpu_binaries", "main"},
    {"delete_model_command", "main"},
    {"download_gpu_binaries", "main"},
    {"download_model_command", "main"},
    {"get_audio_input_devices", "main"},
    {"get_diagnostic_report", "main"},
    {"get_downloaded_models", "main"},
    {"get_engine_health", "main"},
    {"get_history", "main"},
    {"get_overlay_preferences", ""},
    {"get_settings", "main"},
    {"hide_overlay_window", "overlay"},
    {"install_app_update", "main"},
    {"log_frontend_event", "main"},
    {"minimize_window", "main"},
    {"open_url", "main"},
    {"relaunch_app", "main"},
    {"reprocess_history_text", "main"},
    {"set_provider_key", "main"},
    {"set_settings", "main"},
    {"set_ui_language", "main"},
    {"start_dragging_command", "main"},
    {"start_mic_meter", "main"},
    {"stop_mic_meter", "main"},
};

}  // namespace

TEST(Permissions, ApplicationManifestEntries) {
  auto manifests = build_permission_manifests();
  ASSERT_FALSE(manifests.empty());
  const PermissionManifest& app = manifests.front();
  EXPECT_EQ(app.key, "__app-acl__");
  EXPECT_TRUE(app.default_permissions.empty());

  std::size_t allows = 0, denies = 0;
  for (const auto& entry : app.entries) {
    if (entry.identifier.rfind("allow-", 0) == 0) {
      ++allows;
      EXPECT_EQ(entry.allowed.size(), 1u) << entry.identifier;
      EXPECT_TRUE(entry.denied.empty()) << entry.identifier;
    } else {
      ++denies;
      EXPECT_EQ(entry.identifier.rfind("deny-", 0), 0u) << entry.identifier;
      EXPECT_EQ(entry.denied.size(), 1u) << entry.identifier;
      EXPECT_TRUE(entry.allowed.empty()) << entry.identifier;
    }
  }
  EXPECT_EQ(allows, 34u);
  EXPECT_EQ(denies, 30u);
  ASSERT_NE(app.find("allow-cancel-gpu-download"), nullptr);
  EXPECT_EQ(app.find("allow-cancel-gpu-download")->allowed.front(), "cancel_gpu_download");
  EXPECT_EQ(app.find("deny-cancel-gpu-download")->denied.front(), "cancel_gpu_download");
  for (const char* without_deny : {"check_nvidia_driver", "check_nvidia_runtime_on_path",
                                   "get_audio_input_devices", "set_ui_language"}) {
    EXPECT_NE(app.find(allow_identifier(without_deny)), nullptr) << without_deny;
    EXPECT_EQ(app.find(deny_identifier(without_deny)), nullptr) << without_deny;
  }

  // The application's names, alphabetical, match the table above.
  std::vector<std::string> names;
  for (const auto& command : app_command_permissions()) names.emplace_back(command.command);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  ASSERT_EQ(names.size(), kGranted.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], kGranted[i].first);
    EXPECT_EQ(app_command_permissions()[i].granted_to, kGranted[i].second) << names[i];
  }

  std::vector<std::string> keys;
  for (const auto& manifest : manifests) keys.push_back(manifest.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event",
                                            "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview",
                                            "core:window", "autostart", "opener", "updater"}));
}

TEST(Permissions, ResolvedGrants) {
  const ResolvedGrants grants = resolve_grants(build_permission_manifests(), build_capabilities());
  EXPECT_TRUE(grants.app_manifest_present);
  EXPECT_TRUE(grants.denied.empty());
  EXPECT_EQ(grants.allowed.size(), 34u);
  std::size_t main_commands = 0;
  for (const auto& [command, window] : kGranted) {
    auto it = grants.allowed.find(command);
    if (window.empty()) {
      EXPECT_EQ(it, grants.allowed.end()) << command;
      continue;
    }
    ASSERT_NE(it, grants.allowed.end()) << command;
    ASSERT_EQ(it->second.size(), 1u) << command;
    EXPECT_EQ(it->second[0].execution_context, "local");
    EXPECT_EQ(it->second[0].windows, std::vector<std::string>{window});
    EXPECT_TRUE(it->second[0].webviews.empty());
    main_commands += window == "main";
  }
  EXPECT_EQ(main_commands, 31u);
  for (const char* event : {"plugin:event|listen", "plugin:event|unlisten"}) {
    ASSERT_EQ(grants.allowed.count(event), 1u) << event;
    const auto& both = grants.allowed.at(event);
    ASSERT_EQ(both.size(), 2u) << event;
    EXPECT_EQ(both[0].windows, std::vector<std::string>{"main"});
    EXPECT_EQ(both[1].windows, std::vector<std::string>{"overlay"});
  }

  auto capabilities = build_capabilities();
  capabilities[0].permissions.push_back("core:event:allow-nothing");
  EXPECT_THROW(resolve_grants(build_permission_manifests(), capabilities), std::invalid_argument);
}

TEST(Permissions, CheckTable) {
  const PermissionModel model = build_permission_model();
  const std::string own(kAppOrigin);
  const std::vector<std::string> foreign = {"http://127.0.0.1:8080",
                                            "kelo://evil",
                                            "kelo://localhost:1",
                                            "KELO://localhost",
                                            "null",
                                            "file://",
                                            ""};
  auto allows = [&](const std::string& command, const std::string& window,
                    const std::string& origin) {
    return model.allows(command, window, window, origin);
  };

  for (const auto& [command, granted] : kGranted) {
    for (const std::string window : {"main", "overlay", "other", ""}) {
      SCOPED_TRACE(command + " from " + window);
      EXPECT_EQ(allows(command, window, own), !granted.empty() && window == granted);
      for (const auto& origin : foreign) EXPECT_FALSE(allows(command, window, origin)) << origin;
    }
    // Case and blank variants name no command.
    std::string upper = command;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& variant : {upper, command + " ", " " + command, command + "\n",
                                       command.substr(0, command.size() - 1)}) {
      EXPECT_FALSE(allows(variant, "main", own)) << variant;
      EXPECT_FALSE(allows(variant, "overlay", own)) << variant;
    }
  }
  for (const std::string unknown : {"", "echo", "get_settings_v2", "plugin:opener|open_url",
                                    "plugin:updater|check", "plugin:window|close"}) {
    EXPECT_FALSE(allows(unknown, "main", own)) << unknown;
  }
  // Pages listen to events; they never emit them.
  for (const std::string window : {"main", "overlay"}) {
    EXPECT_TRUE(allows("plugin:event|listen", window, own));
    EXPECT_TRUE(allows("plugin:event|unlisten", window, own));
    EXPECT_FALSE(allows("plugin:event|emit", window, own));
    EXPECT_FALSE(allows("plugin:event|emit_to", window, own));
    EXPECT_FALSE(allows("plugin:event|listen", window, "http://127.0.0.1"));
  }
  EXPECT_EQ(command_not_allowed_text("get_settings"), "Command get_settings not allowed by ACL");
}

TEST(AppContext, UpdaterAndPermissions) {
  AppContext context = build_app_context(PageTable{});
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  const std::string endpoint = context.updater.endpoints[0];
  EXPECT_EQ(endpoint, kUpdateFeedEndpoint);
  const std::string tail = "/releases/latest/download/latest.json";
  ASSERT_GE(endpoint.size(), tail.size());
  EXPECT_EQ(endpoint.substr(endpoint.size() - tail.size()), tail);
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(context.updater.pubkey, kUpdatePublicKey);
  EXPECT_EQ(context.updater.pubkey.size(), 152u) << "Base64 of a minisign public-key file";
  EXPECT_TRUE(context.permissions.allows("get_settings", "main", "main", kAppOrigin));
  EXPECT_FALSE(context.permissions.allows("get_settings", "overlay", "overlay", kAppOrigin));
  EXPECT_EQ(context.permissions.grants().allowed.size(), 34u);
}
