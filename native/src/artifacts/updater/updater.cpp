/*
 * Finds a newer version in the update feed and turns an offered package into a running installer.
 * create decodes the key and parses the running version once; check then returns an OfferedUpdate,
 * which the caller hands back to download_and_install. That method takes nothing in the offer as
 * proven: it tests the version, signature and location again before the transfer and the digest
 * after it. Locations are checked both before a request and after redirects, and both body loops
 * read in short waits so that they keep looking at the stop token.
 */
#include "artifacts/updater/updater.h"

#include <unistd.h>

#include "artifacts/updater/update_feed.h"
#include "artifacts/updater/update_installer.h"
#include "artifacts/updater/update_package.h"
#include "net/api_clients.h"
#include "net/http_status.h"
#include "platform/paths.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

// How often a read of the body looks at the stop token.
constexpr std::chrono::milliseconds kReadPoll{200};

}  // namespace

// download_and_install compares this text exactly, so a change of wording or spacing refuses every
// package signed with the old form.
std::string expected_trusted_comment(std::string_view version) {
  return "kelo-update " + std::string(version) + " " + std::string(kUpdatePlatform);
}

// The key and version are decoded before settings is moved away, and the endpoint loop reads the
// moved copy inside the updater. One refused endpoint fails the whole creation, even when the
// others are acceptable.
util::Result<Updater> Updater::create(UpdaterSettings settings, UpdaterOptions options) {
  if (settings.endpoints.empty()) return util::fail("no update endpoint is configured");
  auto key = decode_minisign_public_key(settings.pubkey);
  if (!key) return util::fail(key.error());
  auto current = parse_semver(settings.current_version);
  if (!current) return util::fail("the running version is not usable: " + current.error());
  Updater updater(std::move(settings), std::move(options), *key, std::move(current).value());
  for (const auto& endpoint : updater.settings_.endpoints) {
    if (auto allowed = updater.check_location(endpoint); !allowed) {
      return util::fail("the update endpoint is refused: " + allowed.error());
    }
  }
  return updater;
}

// Loopback http needs both the option and a loopback host; either one alone ends in the refusal at
// the bottom.
util::Status Updater::check_location(const std::string& url) const {
  auto origin = net::parse_url_origin(url);
  if (!origin) return util::fail(origin.error());
  if (origin->scheme == "https") return {};
  if (origin->scheme == "http" && options_.allow_loopback_http &&
      net::is_loopback_host(origin->host)) {
    return {};
  }
  return util::fail("only https locations are accepted");
}

// Called once per check and once per download, so all endpoints of one check share a client.
util::Result<std::shared_ptr<net::HttpClient>> Updater::client() const {
  if (options_.make_client) return options_.make_client();
  return net::build_download_http_client();
}

util::Result<std::string> Updater::fetch_feed(const net::HttpClient& client,
                                              const std::string& endpoint,
                                              std::stop_token stop) const {
  net::HttpRequest request;
  request.method = "GET";
  request.url = endpoint;
  request.headers.push_back({"Accept", "application/json"});
  net::StreamOptions stream_options;
  stream_options.max_redirects = options_.max_redirects;
  auto opened = client.open(request, stream_options, stop);
  if (!opened) return util::fail(opened.error());
  net::HttpStream& stream = **opened;
  // The endpoint was checked in create, but redirects may have led elsewhere, so the location that
  // answered is checked before its status or body is used.
  if (auto allowed = check_location(stream.url()); !allowed) {
    return util::fail("the feed was redirected to a refused location: " + allowed.error());
  }
  if (stream.status() != 200) {
    return util::fail("the feed answered HTTP " + net::status_text(stream.status()));
  }
  const std::string too_large =
      "the feed is larger than " + std::to_string(options_.feed_cap) + " bytes";
  // An announced length only allows an early refusal. It may be absent, so the loop below enforces
  // the cap on the bytes received.
  if (auto length = stream.content_length(); length && *length > options_.feed_cap) {
    return util::fail(too_large);
  }
  std::string body;
  std::string chunk;
  for (;;) {
    if (stop.stop_requested()) return util::fail("the check was abandoned");
    std::string error;
    switch (stream.next_chunk(chunk, kReadPoll, &error)) {
      // A wait without data is no failure: continue returns to the stop check, about every 200 ms
      // on a silent connection.
      case net::HttpStream::Read::kTimedOut:
        continue;
      case net::HttpStream::Read::kFailed:
        return util::fail("the feed broke off: " + error);
      case net::HttpStream::Read::kEnd:
        return body;
      case net::HttpStream::Read::kData:
        // The body never exceeds the cap, so the subtraction cannot wrap. With a cap of 1048576
        // and 1048000 bytes held, a chunk of 576 still fits and one of 577 is refused.
        if (chunk.size() > options_.feed_cap - body.size()) return util::fail(too_large);
        body += chunk;
        break;
    }
  }
}

// Later endpoints are tried only when fetching fails. The first feed that arrives decides the
// result, even if it does not parse or offers nothing newer.
util::Result<std::optional<OfferedUpdate>> Updater::check(std::stop_token stop) const {
  auto client_built = client();
  if (!client_built) return util::fail(client_built.error());
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto text = fetch_feed(**client_built, endpoint, stop);
    if (!text) {
      last_error = text.error();
      continue;
    }
    auto feed = parse_update_feed(*text);
    if (!feed) return util::fail(feed.error());
    auto offered = parse_semver(feed->version);
    if (!offered) return util::fail("the feed offers " + offered.error());
    const FeedPlatform* platform = feed->platform(kUpdatePlatform);
    // An equal version compares as 0 and counts as not newer. The empty optional is a success,
    // which callers must tell apart from an error.
    if (compare_semver(*offered, current_) <= 0 || platform == nullptr) {
      return std::optional<OfferedUpdate>();
    }
    return std::optional<OfferedUpdate>(OfferedUpdate{settings_.current_version, feed->version,
                                                      feed->notes, feed->pub_date, platform->url,
                                                      platform->signature});
  }
  // Reached only when every endpoint failed to deliver a feed; the text is that of the last one.
  // create refuses an empty list, so there is always one.
  return util::fail(last_error);
}

util::Status Updater::download_and_install(const OfferedUpdate& update,
                                           const InstallCallbacks& callbacks,
                                           std::stop_token stop) const {
  // The signature file first: a package that could never pass is not downloaded.
  if (auto version = parse_semver(update.version); !version) {
    return util::fail("the update offers " + version.error());
  }
  auto signature = decode_minisign_signature(update.signature);
  if (!signature) return util::fail(signature.error());
  // This needs only the key and the signature file, so it can run before the transfer;
  // verify_file_digest later ties the same signature to the received bytes.
  if (auto origin = verify_signature_origin(key_, *signature); !origin) {
    return util::fail(origin.error());
  }
  // If 1.4.0 is offered with the signature of 1.3.0, the comment names 1.3.0 and the update stops
  // here, although the key is the right one.
  if (signature->trusted_comment != expected_trusted_comment(update.version)) {
    return util::fail("the signature is not for version " + update.version + " on " +
                      std::string(kUpdatePlatform));
  }
  if (auto allowed = check_location(update.url); !allowed) {
    return util::fail("the package location is refused: " + allowed.error());
  }
  std::optional<fs::path> app_dir = options_.app_dir;
  if (!app_dir) app_dir = platform::executable_dir();
  if (!app_dir) return util::fail("Could not find the program folder");

  fs::path folder;
  if (options_.updates_folder) {
    folder = *options_.updates_folder;
  } else {
    auto found = default_updates_folder();
    if (!found) return util::fail(found.error());
    folder = *found;
  }
  if (auto ready = prepare_updates_folder(folder); !ready) return util::fail(ready.error());

  auto client_built = client();
  if (!client_built) return util::fail(client_built.error());
  net::HttpRequest request;
  request.method = "GET";
  request.url = update.url;
  // Asks for the package without content coding, because the length comparison and the digest both
  // work on the package's own bytes.
  request.headers.push_back({"Accept-Encoding", "identity"});
  net::StreamOptions stream_options;
  stream_options.max_redirects = options_.max_redirects;
  auto opened = (*client_built)->open(request, stream_options, stop);
  if (!opened) return util::fail(opened.error());
  net::HttpStream& stream = **opened;
  if (auto allowed = check_location(stream.url()); !allowed) {
    return util::fail("the package was redirected to a refused location: " + allowed.error());
  }
  if (stream.status() != 200) {
    return util::fail("the package answered HTTP " + net::status_text(stream.status()));
  }
  const std::string too_large =
      "the package is larger than " + std::to_string(options_.package_cap) + " bytes";
  const std::optional<std::uint64_t> total = stream.content_length();
  if (total && *total > options_.package_cap) return util::fail(too_large);

  // The file name relies on the version parsed at the top. The file is created only once the
  // answer has passed its checks, and from here each early return drops the package object, which
  // removes it.
  auto created = PackageFile::create(folder, update.version);
  if (!created) return util::fail(created.error());
  PackageFile package = std::move(created).value();
  std::string chunk;
  chunk.reserve(stream_options.chunk_bytes);
  // A break inside the switch leaves only the switch, so the end of the body has to be carried out
  // through done.
  for (bool done = false; !done;) {
    if (stop.stop_requested()) return util::fail("the download was abandoned");
    std::string error;
    switch (stream.next_chunk(chunk, kReadPoll, &error)) {
      case net::HttpStream::Read::kTimedOut:
        continue;
      case net::HttpStream::Read::kFailed:
        return util::fail("the package download broke off: " + error);
      case net::HttpStream::Read::kEnd:
        done = true;
        break;
      case net::HttpStream::Read::kData:
        // Tested before writing, so no byte beyond the cap reaches the disk, and the subtraction
        // cannot wrap.
        if (chunk.size() > options_.package_cap - package.size()) return util::fail(too_large);
        if (auto written = package.write(chunk); !written) {
          return util::fail("Failed to write the update package: " + written.error());
        }
        // Reports the length of this piece, not a running sum, and only after it was written.
        if (callbacks.on_chunk) callbacks.on_chunk(chunk.size(), total);
        break;
    }
  }
  // A connection can end early without a read error. Without an announced total, a shortened
  // package is left for the digest check to refuse.
  if (total && package.size() != *total) {
    return util::fail("the package ended after " + std::to_string(package.size()) + " of " +
                      std::to_string(*total) + " bytes");
  }
  // Closing can still report a failed write, so its error is treated like one.
  if (auto closed = package.close(); !closed) {
    return util::fail("Failed to write the update package: " + closed.error());
  }
  if (callbacks.on_download_complete) callbacks.on_download_complete();

  // Ends the hash, so it must follow the last write and run once. The digest covers the bytes as
  // they were received; the file is not read again.
  if (auto verified = verify_file_digest(key_, *signature, package.finish_digest()); !verified) {
    return util::fail(verified.error());
  }
  // The last point to back out, asked only for a verified package; an unset callback means yes.
  if (callbacks.may_start_installer && !callbacks.may_start_installer()) {
    return util::fail("the installation was abandoned");
  }
  InstallerLaunch launch{options_.shell, package.path(), settings_.current_version,
                         update.version, *app_dir,       static_cast<long>(::getpid())};
  // keep comes only after a successful start. A failed start still removes the file, while
  // afterwards the destructor must not delete the script from under the installer when end_program
  // returns.
  if (auto started = start_update_installer(launch); !started) return started;
  package.keep();
  if (options_.end_program) {
    options_.end_program();
  } else {
    end_program_for_update(options_.log_flush_limit);
  }
  return {};
}

}  // namespace kelo::artifacts
