// The tray menu: open the settings window, choose cloud or local recognition, quit; in the user's
// interface language. Its check marks and texts follow the stored settings through
// "settings-changed".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::app {

struct TrayLabels {
  std::string open_settings;
  std::string recognition_mode;
  std::string cloud_ai;
  std::string local_ai;
  std::string quit;
};

// Exact two-letter codes; anything else (including "en", "RU", "en-US") is English.
TrayLabels tray_labels(std::string_view code);

// How the tray reads and writes the settings (the process's store unless a test gives its own).
struct SettingsAccess {
  std::function<util::Result<settings::Settings>()> load;
  std::function<util::Status(const settings::Settings&)> save;
  // Load, change and save under one hold of the settings lock (see settings::update_settings).
  std::function<util::Result<bool>(const std::function<bool(settings::Settings&)>&)> update;
};
SettingsAccess default_settings_access();

class Tray {
 public:
  // Builds the menu and, when `icon_rgba` is given, the icon; the first failure is returned.
  static util::Result<std::shared_ptr<Tray>> build(
      core::AppHandle& app, platform::DesktopShell& shell, platform::TrayBackend& backend,
      const settings::Settings& settings, const std::optional<std::vector<std::uint8_t>>& icon_rgba,
      SettingsAccess access = default_settings_access());

  // UI thread.
  void on_tray_menu_event(const std::string& id);
  void on_tray_icon_event(const platform::TrayIconEvent& event);
  void refresh_tray_on_settings_changed();

 private:
  Tray(core::AppHandle& app, platform::DesktopShell& shell, SettingsAccess access)
      : app_(app), shell_(shell), access_(std::move(access)) {}
  void show_main();
  void set_marks(bool cloud);

  core::AppHandle& app_;
  platform::DesktopShell& shell_;
  SettingsAccess access_;
  std::shared_ptr<platform::TrayEntry> show_, submenu_, cloud_, local_, quit_;
};

// Registers the tray's listener of "settings-changed" for the life of the program; it runs the
// refresh on the UI thread whoever emitted the event.
void listen_settings_changed(core::AppHandle& app, platform::DesktopShell& shell,
                             std::shared_ptr<Tray> tray);

// The tray's mode tasks: set transcription_mode in the stored settings as one locked update (a
// save by the settings window cannot land between its load and its write and be undone), then
// emit "settings-changed" (also when the write failed). A load failure ends the task silently.
void apply_tray_mode(core::AppHandle& app, const SettingsAccess& access, const std::string& mode);

}  // namespace kelo::app
