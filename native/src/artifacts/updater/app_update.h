// The two update operations behind the settings page's update commands: asking the feed for a
// newer version within 30 s, and downloading, verifying and installing an offered update within the
// caller's limit. Each call makes its own updater from the `UpdaterServices` registered with the
// application handle (the application context's `updater` settings and version); nothing is kept
// between calls except the mark of an installation in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/updater/updater.h"
#include "core/app_handle.h"
#include "util/result.h"

namespace kelo::artifacts {

inline constexpr std::chrono::seconds UPDATE_CHECK_TIMEOUT{30};
inline constexpr std::chrono::seconds UPDATE_INSTALL_TIMEOUT{900};

// What the page learns of an offered update.
struct UpdateInfo {
  std::string current_version;
  std::string version;
};
// {"current_version":…,"version":…}, members in that order.
std::string serialize_update_info(const UpdateInfo& info);

// Held while an installation runs, until its download has really ended.
class InstallSlot {
 public:
  explicit InstallSlot(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  ~InstallSlot() { busy_->store(false); }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

// Registered with the application handle at start-up.
struct UpdaterServices {
  UpdaterSettings settings;
  UpdaterOptions options;
  std::chrono::milliseconds check_timeout = UPDATE_CHECK_TIMEOUT;
  std::chrono::milliseconds install_timeout = UPDATE_INSTALL_TIMEOUT;

  // Null while another installation holds its slot.
  std::shared_ptr<InstallSlot> try_begin_install();

 private:
  std::shared_ptr<std::atomic<bool>> installing_ = std::make_shared<std::atomic<bool>>(false);
};

// An offered update with the updater that found it, which installs it.
struct AvailableUpdate {
  OfferedUpdate offer;
  std::shared_ptr<const Updater> updater;

  UpdateInfo info() const { return {offer.current_version, offer.version}; }
};

// The answer of a build without an update feed; such a build asks nothing of the network.
inline constexpr std::string_view kUpdatesUnavailable = "Updates are not available for this build";

// Whether every feed address lies under the reserved ".invalid" domain, which never resolves: the
// stand-in a build carries until it has a release host.
bool is_placeholder_feed(const std::vector<std::string>& endpoints);

// Nothing when no newer version is offered. Errors: kUpdatesUnavailable (no request made),
// "Could not initialize updater: {error}", "Update check failed: {error}", "Update check timed out
// after 30 seconds".
util::Result<std::optional<AvailableUpdate>> fetch_available_update(const core::AppHandle& app);

struct InstallOutcome {
  enum class Kind { kInstalled, kTimedOut, kFailed };
  Kind kind = Kind::kInstalled;
  std::string error;  // the updater's text when kFailed
};

// Downloads, verifies and installs within `limit` (on success Kelo ends before this returns,
// unless its end is injected). When the limit passes first the download is abandoned; an installer
// already being started is then waited for. `slot` is held until the download has ended.
InstallOutcome download_and_install_update(const core::AppHandle& app,
                                           const AvailableUpdate& update,
                                           std::chrono::milliseconds limit,
                                           std::shared_ptr<InstallSlot> slot = nullptr);

}  // namespace kelo::artifacts
