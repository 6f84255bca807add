// Kelo's own updater: made per call from the application's `updater` settings, it asks the feed
// whether a newer version is offered, and downloads, verifies and installs an offered package.
//
// A package is a self-contained POSIX sh installer signed with minisign. Its signature must come
// from the configured key and carry the trusted comment "kelo-update <version> linux-x86_64" for
// the version offered, so an old signed package cannot pose as a new one. Only after every check
// is the installer started, from an argument vector, in a session of its own (outside every group
// that ends with Kelo), and Kelo ends; replacing and restarting the program is the installer's.
//
// Blocking: run it inside a task of the shared runtime; a stop token ends its transfers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "artifacts/updater/minisign.h"
#include "artifacts/updater/semver.h"
#include "net/http_client.h"
#include "util/result.h"

namespace kelo::artifacts {

inline constexpr std::uint64_t kUpdatePackageCap = 512ull * 1024 * 1024;
inline constexpr std::size_t kUpdateFeedCap = 1024 * 1024;
inline constexpr int kUpdateMaxRedirects = 10;
inline constexpr std::chrono::milliseconds kUpdateLogFlushLimit{1000};

// What the application context says about updates.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the feed, tried in order
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;         // the running program's version
};

struct UpdaterOptions {
  std::uint64_t package_cap = kUpdatePackageCap;
  std::size_t feed_cap = kUpdateFeedCap;
  int max_redirects = kUpdateMaxRedirects;
  // Plain http to a loopback host (the test servers); otherwise every location is https.
  bool allow_loopback_http = false;
  // Default: the download client with the user's system proxy.
  std::function<util::Result<std::shared_ptr<net::HttpClient>>()> make_client;
  // Default: default_updates_folder().
  std::optional<std::filesystem::path> updates_folder;
  // The program folder the installer replaces. Default: the running executable's folder.
  std::optional<std::filesystem::path> app_dir;
  std::filesystem::path shell = "/bin/sh";
  // Ends Kelo once the installer runs. Default: the log writer gets up to log_flush_limit, then
  // the process ends with code 0 without the exit handling; the engine servers end with it.
  std::function<void()> end_program;
  std::chrono::milliseconds log_flush_limit = kUpdateLogFlushLimit;
};

// The updater's description of a newer version found in the feed.
struct OfferedUpdate {
  std::string current_version;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

struct InstallCallbacks {
  // Every piece of the package received: its length and the announced total, if any.
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  // Once, after the last byte and before the package is checked.
  std::function<void()> on_download_complete;
  // Asked once, right before the installer starts; false abandons the installation.
  std::function<bool()> may_start_installer;
};

// The trusted comment an update's signature must carry.
std::string expected_trusted_comment(std::string_view version);

class Updater {
 public:
  // Fails without an endpoint, with a location that is not https (or loopback http where allowed),
  // with a key that does not decode or with a current version that is not a semantic version.
  static util::Result<Updater> create(UpdaterSettings settings, UpdaterOptions options = {});

  const UpdaterSettings& settings() const { return settings_; }

  // Nothing when the feed offers no newer version, or none for this platform.
  util::Result<std::optional<OfferedUpdate>> check(std::stop_token stop = {}) const;

  // Downloads the package into the private updates folder, checks it and starts its installer,
  // then ends Kelo through `end_program`. Returns only when that returns (tests) or on failure; a
  // failure leaves no package file behind.
  util::Status download_and_install(const OfferedUpdate& update, const InstallCallbacks& callbacks,
                                    std::stop_token stop = {}) const;

 private:
  Updater(UpdaterSettings settings, UpdaterOptions options, MinisignPublicKey key, SemVer current)
      : settings_(std::move(settings)),
        options_(std::move(options)),
        key_(key),
        current_(std::move(current)) {}

  util::Status check_location(const std::string& url) const;
  util::Result<std::shared_ptr<net::HttpClient>> client() const;
  util::Result<std::string> fetch_feed(const net::HttpClient& client, const std::string& endpoint,
                                       std::stop_token stop) const;

  UpdaterSettings settings_;
  UpdaterOptions options_;
  MinisignPublicKey key_;
  SemVer current_;
};

}  // namespace kelo::artifacts
