/*
 * Checks for an app update and installs it, each as a spawned job the caller waits for with a time
 * limit. The check hands back the offer together with the updater that found it, and the
 * installation uses that same updater. A shared flag admits one installation at a time, and an
 * atomic phase settles whether a late installation is abandoned or has already reached its
 * installer. Whatever a job needs is owned by its captures, since it can outlive the call that
 * started it.
 */
#include "artifacts/updater/app_update.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "diagnostics/logger.h"
#include "net/http_client.h"

namespace kelo::artifacts {

std::string serialize_update_info(const UpdateInfo& info) {
  nlohmann::ordered_json json;
  json["current_version"] = info.current_version;
  json["version"] = info.version;
  return json.dump();
}

std::shared_ptr<InstallSlot> UpdaterServices::try_begin_install() {
  // Testing and setting the flag is one atomic step, so of two simultaneous calls one gets the
  // slot and the other null.
  bool expected = false;
  if (!installing_->compare_exchange_strong(expected, true)) return nullptr;
  return std::make_shared<InstallSlot>(installing_);
}

// True when there is at least one endpoint and all of them have a host under the reserved
// "invalid" domain. A single other host, or an address that cannot be parsed, makes it false.
bool is_placeholder_feed(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return false;
  for (const auto& endpoint : endpoints) {
    auto origin = net::parse_url_origin(endpoint);
    if (!origin) return false;
    std::string host = origin->host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Drops the root dot of a fully qualified name: "Updates.Example.INVALID." ends up as
    // "updates.example.invalid" and matches. "notinvalid" does not, because the ending is compared
    // with its leading dot.
    if (!host.empty() && host.back() == '.') host.pop_back();
    constexpr std::string_view kReserved = ".invalid";
    const bool reserved = host == kReserved.substr(1) ||
                          (host.size() > kReserved.size() && host.ends_with(kReserved));
    if (!reserved) return false;
  }
  return true;
}

util::Result<std::optional<AvailableUpdate>> fetch_available_update(const core::AppHandle& app) {
  auto services = app.try_state<UpdaterServices>();
  if (!services) {
    return util::fail("Could not initialize updater: this program has no update configuration");
  }
  if (is_placeholder_feed(services->settings.endpoints)) {
    return util::fail(std::string(kUpdatesUnavailable));
  }
  auto made = Updater::create(services->settings, services->options);
  if (!made) return util::fail("Could not initialize updater: " + made.error());
  auto updater = std::make_shared<const Updater>(std::move(made).value());

  // The check runs as its own task so the limit holds however long its transfers would take; an
  // abandoned check is stopped at once and its answer dropped.
  auto stop = std::make_shared<std::stop_source>();
  // The job shares ownership of the updater and the stop source, so both stay alive if it is still
  // running when this function returns on a timeout.
  auto job = app.runtime().spawn("Update check",
                                 [updater, stop] { return updater->check(stop->get_token()); });
  auto finished = job.wait_for(services->check_timeout);
  if (!finished) {
    stop->request_stop();
    return util::fail("Update check timed out after 30 seconds");
  }
  // Three layers are opened in turn: the job's own failure, the check's failure, and then the
  // answer. No update on offer is a success holding an empty optional.
  if (!*finished) return util::fail("Update check failed: " + finished->error());
  auto checked = std::move(*finished).value();
  if (!checked) return util::fail("Update check failed: " + checked.error());
  if (!*checked) return std::optional<AvailableUpdate>();
  return std::optional<AvailableUpdate>(AvailableUpdate{std::move(**checked), updater});
}

namespace {

// Who decides first: the caller's limit (abandon) or the download (start the installer).
struct InstallRun {
  enum Phase : int { kRunning, kAbandoned, kStartingInstaller };
  std::stop_source stop;
  std::atomic<int> phase{kRunning};

  // The phase leaves kRunning at most once, so the first side to claim wins and the other gets
  // false.
  bool claim(Phase next) {
    int expected = kRunning;
    return phase.compare_exchange_strong(expected, next);
  }
};

// The outer result is the job's, the inner one the installation's; a failure in either gives
// kFailed with its text.
InstallOutcome outcome_of(util::Result<util::Status> finished) {
  if (!finished) return {InstallOutcome::Kind::kFailed, finished.error()};
  if (!*finished) return {InstallOutcome::Kind::kFailed, finished->error()};
  return {InstallOutcome::Kind::kInstalled, {}};
}

}  // namespace

InstallOutcome download_and_install_update(const core::AppHandle& app,
                                           const AvailableUpdate& update,
                                           std::chrono::milliseconds limit,
                                           std::shared_ptr<InstallSlot> slot) {
  auto run = std::make_shared<InstallRun>();
  InstallCallbacks callbacks;
  callbacks.on_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
  callbacks.on_download_complete = [] {
    diagnostics::log_event("INFO", "Updater", std::nullopt, "Update download completed");
  };
  // Answers false once the caller has given up, and a true answer bars the caller from giving up
  // afterwards.
  callbacks.may_start_installer = [run] { return run->claim(InstallRun::kStartingInstaller); };
  auto job = app.runtime().spawn(
      "Update installation", [update, run, callbacks, slot = std::move(slot)]() mutable {
        auto ended = update.updater->download_and_install(update.offer, callbacks,
                                                          run->stop.get_token());
        // Freed before the outcome is handed over: the job's captures outlive its result, and a
        // new installation asked for right after this one answered must not find the slot taken.
        slot.reset();
        return ended;
      });
  auto finished = job.wait_for(limit);
  if (finished) return outcome_of(std::move(*finished));
  // The limit has passed, but the download may claim the installer at this very moment. Losing the
  // claim means waiting for the job without a limit; winning it returns at once, while the job
  // keeps the slot until it has wound down, so a new installation can still be refused until then.
  if (run->claim(InstallRun::kAbandoned)) {
    run->stop.request_stop();
    return {InstallOutcome::Kind::kTimedOut, {}};
  }
  // The package passed every check and its installer is being started: that decides.
  return outcome_of(job.wait());
}

}  // namespace kelo::artifacts
