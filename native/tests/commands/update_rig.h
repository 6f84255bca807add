// A loopback update host for the update command tests: a feed and packages served per case, keys
// and signatures made by minisign, an updater configured on them, and the installer's marker file.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/updater/app_update.h"
#include "command_harness.h"
#include "commands/update_commands.h"
#include "support/log_capture.h"
#include "support/minisign_kit.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"

namespace kelo::testing {

inline const MinisignKit& release_kit() {
  static MinisignKit kit;
  return kit;
}

// One answer of the loopback host.
struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool announce_length = true;          // send Content-Length
  bool silent = false;                  // say nothing until the server is released
  std::optional<std::size_t> stall_at;  // send this many body bytes, then fall silent
};

inline Route redirect_to(const std::string& location, int status = 302) {
  Route route;
  route.status = status;
  route.reason = status == 301 ? "Moved Permanently" : "Found";
  route.headers = {{"Location", location}};
  return route;
}

inline std::string feed_json(const std::string& version, const std::string& url,
                             const std::string& signature, bool with_linux = true) {
  std::string platforms = R"("windows-x86_64":{"url":"https://example.com/k.msi","signature":"x"})";
  if (with_linux) {
    platforms += R"(,"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature + "\"}";
  }
  return R"({"version":")" + version + R"(","notes":"Better dictation","pub_date":)" +
         R"("2025-03-14T09:26:53Z","platforms":{)" + platforms + "}}";
}

class UpdateRig {
  // The server comes first and the harness last, so the harness's runtime waits for its jobs
  // while the server and the files still exist.
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  int signed_ = 0;
  RawHttpServer server_;

 public:
  explicit UpdateRig(std::string current_version = "1.0.10", util::RuntimeOptions runtime = {})
      : server_([this](const RawRequest& request, RawConnection& connection) {
          serve(request, connection);
        }),
        harness(std::move(runtime)) {
    (void)test_log_folder();
    services = std::make_shared<artifacts::UpdaterServices>();
    services->settings = {
        {url("/latest.json")}, release_kit().configured_pubkey(), std::move(current_version)};
    services->options.allow_loopback_http = true;
    services->options.updates_folder = updates();
    services->options.app_dir = dir / "app";
    services->options.end_program = [this] { ++ends; };
    harness.app().manage(services);
    commands::register_update_commands(harness.table);
  }

  TempDir dir;
  std::atomic<int> ends{0};
  std::shared_ptr<artifacts::UpdaterServices> services;
  CommandHarness harness;

  std::string url(const std::string& path) const { return server_.url(path); }
  std::filesystem::path updates() const { return dir / "updates"; }
  std::filesystem::path marker() const { return dir / "installer-ran"; }
  RawHttpServer& server() { return server_; }

  void route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  std::size_t requests_of(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.target == path ? 1 : 0;
    return n;
  }

  // An installer that notes its arguments, session, output and folder in the marker at once.
  std::string installer() const {
    const std::string m = marker().string();
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$*\" > '" +
           m +
           ".tmp'\n"
           "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ out=$(readlink /proc/$$/fd/1) "
           "in=$(readlink /proc/$$/fd/0) cwd=$(pwd)\" >> '" +
           m +
           ".tmp'\n"
           "mv '" +
           m + ".tmp' '" + m + "'\n";
  }

  // The feed offers `version` with the package at "/pkg.sh", signed over `signed_bytes` with the
  // given trusted comment (by default the one for `version`).
  void offer(const std::string& version, const std::string& package,
             std::optional<std::string> comment = std::nullopt, const MinisignKit* kit = nullptr,
             bool legacy = false, std::optional<std::string> signed_bytes = std::nullopt) {
    const auto file = dir / ("signed-" + std::to_string(++signed_));
    write_file(file, signed_bytes.value_or(package));
    const std::string signature =
        (kit ? *kit : release_kit())
            .feed_signature(file, comment.value_or("kelo-update " + version + " linux-x86_64"),
                            legacy);
    Route feed;
    feed.body = feed_json(version, url("/pkg.sh"), signature);
    route("/latest.json", feed);
    Route pkg;
    pkg.body = package;
    route("/pkg.sh", pkg);
  }

  Answered check() { return *harness.dispatch("check_for_app_update", nlohmann::json::object()); }
  Answered install() { return *harness.dispatch("install_app_update", nlohmann::json::object()); }

  std::vector<std::filesystem::path> package_files() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(updates(), ec)) {
      out.push_back(entry.path());
    }
    return out;
  }

 private:
  void serve(const RawRequest& request, RawConnection& c) {
    std::optional<Route> found;
    {
      std::lock_guard lock(mutex_);
      if (auto it = routes_.find(request.target); it != routes_.end()) found = it->second;
    }
    if (!found) {
      c.write(RawHttpServer::head(404, "Not Found", {{"Content-Length", "0"}}));
      return;
    }
    if (found->silent) {
      c.hold();
      return;
    }
    auto headers = found->headers;
    if (found->announce_length) {
      headers.emplace_back("Content-Length", std::to_string(found->body.size()));
    }
    c.write(RawHttpServer::head(found->status, found->reason, headers));
    if (found->stall_at) {
      c.write(found->body.substr(0, *found->stall_at));
      c.hold();
      return;
    }
    c.write(found->body);
  }
};

}  // namespace kelo::testing
