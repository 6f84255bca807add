// The settings page's two update commands, thin shells around the update operations: the shape of
// the answers, a fresh check before installing, the 15-minute limit and one installation at a time.
#include "commands/update_commands.h"

#include "artifacts/updater/app_update.h"
#include "diagnostics/logger.h"

namespace kelo::commands {
namespace {

constexpr char kInstallFailed[] = "Update installation failed: ";

// A failed update command leaves its cause in the log, one line: the settings page shows a short
// sentence in its place. A build without a feed asked nothing, so there is nothing to note.
util::Error logged(std::string_view level, std::string text) {
  if (text != artifacts::kUpdatesUnavailable) {
    diagnostics::log_event(level, "Updater", diagnostics::as_one_line(text));
  }
  return util::fail(std::move(text));
}

CommandResult check_for_app_update(CommandCall& call) {
  auto found = artifacts::fetch_available_update(call.app());
  if (!found) return logged("WARN", found.error());
  if (!*found) return Answer::null();
  return Answer::written(artifacts::serialize_update_info((*found)->info()));
}

CommandResult install_app_update(CommandCall& call) {
  core::AppHandle& app = call.app();
  // Two downloads or installers never run at once: the slot is held until the download has ended,
  // also when this call gave up on it.
  auto services = app.try_state<artifacts::UpdaterServices>();
  std::shared_ptr<artifacts::InstallSlot> slot;
  if (services) {
    slot = services->try_begin_install();
    if (!slot) {
      return logged("ERROR",
                    std::string(kInstallFailed) + "another update installation is already running");
    }
  }
  auto found = artifacts::fetch_available_update(app);
  if (!found) return logged("ERROR", found.error());
  if (!*found) return logged("WARN", "No update is currently available");
  const auto limit = services ? services->install_timeout
                              : std::chrono::milliseconds(artifacts::UPDATE_INSTALL_TIMEOUT);
  auto outcome = artifacts::download_and_install_update(app, **found, limit, std::move(slot));
  switch (outcome.kind) {
    case artifacts::InstallOutcome::Kind::kTimedOut:
      return logged("ERROR", "Update download timed out after 15 minutes");
    case artifacts::InstallOutcome::Kind::kFailed:
      return logged("ERROR", kInstallFailed + outcome.error);
    case artifacts::InstallOutcome::Kind::kInstalled:
      break;
  }
  return Answer::null();
}

}  // namespace

void register_update_commands(CommandTable& table) {
  table.bind("check_for_app_update", check_for_app_update);
  table.bind("install_app_update", install_app_update);
}

}  // namespace kelo::commands
