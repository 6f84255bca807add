// Keeps the start-at-login registration in line with the setting `autostart`.
#pragma once

#include "app/tray.h"
#include "platform/autostart.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::app {

// Registers (enabled) or removes the registration; never fails to its caller. Removing one that is
// not there logs INFO "Autostart was already disabled."; every other failure logs ERROR.
void apply_autostart(platform::AutostartFacility& facility, bool enabled);

// The settings command's blocking job: save, then (only when saved) follow `autostart`. The
// record's key fields are wiped before it returns, whatever happened. Returns the save's result.
util::Status persist_settings_job(settings::Settings& record, platform::AutostartFacility& facility,
                                  const SettingsAccess& access = default_settings_access());

}  // namespace kelo::app
