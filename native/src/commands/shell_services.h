// What the command bodies need of the layers above them: the shell's windows, start at login after
// a settings save, the relaunch and the browser. Start-up registers one with the application handle
// (`app.manage<commands::ShellServices>(...)`). Without one, the window commands find no window,
// set_settings saves without following start at login, relaunch_app fails and
// get_diagnostic_report answers kDiagnosticReportUnavailable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::commands {

using SaveSettings = std::function<util::Status(const settings::Settings& record)>;

struct ShellServices {
  // The windows; used on the UI thread only. Outlives every command.
  platform::DesktopShell* shell = nullptr;
  // set_settings' blocking job: `save`, then, only when it succeeded, start at login follows the
  // record's `autostart` (its failure only logged). Wipes the record's keys; answers the save's
  // result.
  std::function<util::Status(settings::Settings& record, const SaveSettings& save)>
      persist_settings;
  // relaunch_app, on the UI thread: starts Kelo again with this process's arguments and asks this
  // one to end; the failure text (already logged) when the new process could not start.
  std::function<util::Status()> relaunch;
  // open_url's opener; platform::open_in_browser when empty.
  std::function<util::Status(const std::string& url)> open_url;
  // get_diagnostic_report's builder, run on the blocking pool: the Markdown report or the error
  // text. Start-up fills it with diagnostics::build_diagnostic_report(app).
  std::function<util::Result<std::string>(const core::AppHandle& app)> build_diagnostic_report;
};

inline constexpr std::string_view kDiagnosticReportUnavailable =
    "Diagnostic report is not available: Kelo has not finished starting";

inline std::shared_ptr<ShellServices> shell_services(const core::AppHandle& app) {
  return app.try_state<ShellServices>();
}

}  // namespace kelo::commands
