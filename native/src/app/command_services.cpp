/*
 * Fills a ShellServices with closures for saving settings, relaunching and opening a URL. They
 * keep the shell and the facility by address, and the relaunch closure owns the launch arguments.
 */
#include "app/command_services.h"

#include <atomic>

#include "app/autostart.h"
#include "app/relaunch.h"
#include "platform/web_url.h"

namespace kelo::app {
namespace {

// Both calls succeed without effect, so a save without a facility still takes the usual job, key
// wiping included.
struct LeaveAutostartAlone final : platform::AutostartFacility {
  util::Status enable() override { return {}; }
  util::Status disable() override { return {}; }
};

}  // namespace

std::shared_ptr<commands::ShellServices> make_shell_services(platform::DesktopShell& shell,
                                                             platform::AutostartFacility* autostart,
                                                             std::vector<std::string> args) {
  auto services = std::make_shared<commands::ShellServices>();
  services->shell = &shell;
  services->persist_settings = [autostart](settings::Settings& record,
                                           const commands::SaveSettings& save) {
    SettingsAccess access = default_settings_access();
    access.save = save;
    if (autostart != nullptr) return persist_settings_job(record, *autostart, access);
    LeaveAutostartAlone none;
    return persist_settings_job(record, none, access);
  };
  // One relaunch at a time: a second request while this Kelo is leaving adds nothing.
  services->relaunch = [&shell, args = std::move(args),
                        leaving = std::make_shared<std::atomic<bool>>(false)]() -> util::Status {
    // `exchange` returns the earlier value: the first call gets false and goes on, a second gets
    // true and reports success. Copies of the closure share the flag, and a failed start clears it
    // so a retry can work.
    if (leaving->exchange(true)) return {};
    if (auto started = start_relaunched_kelo(args); !started) {
      leaving->store(false);
      return started;
    }
    shell.request_exit(0);
    return {};
  };
  services->open_url = [](const std::string& url) { return platform::open_in_browser(url); };
  return services;
}

}  // namespace kelo::app
