/*
 * Builds the HTTP clients from fixed limits plus the system proxy. Each build first turns the
 * hooks into ready-to-call functions and one reading of the proxy settings, then lays the proxy
 * over the limits, and falls back to simpler configurations when the client cannot be built. The
 * API client is kept in a process-wide cell behind a mutex, while a download gets a new client on
 * each call.
 */
#include "net/api_clients.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "net/system_proxy.h"

namespace kelo::net {
namespace {

// The newline joins the text before a single write, so lines from several threads do not break
// into each other.
void default_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct Resolved {
  std::function<void(std::string_view)> write_stderr;
  std::function<util::Result<std::shared_ptr<HttpClient>>(const HttpClientConfig&)> build;
  std::optional<platform::InternetSettings> settings;
};

Resolved resolve(const ClientBuildHooks& hooks) {
  Resolved out;
  out.write_stderr = hooks.write_stderr ? hooks.write_stderr : default_stderr;
  out.build =
      hooks.build ? hooks.build : [](const HttpClientConfig& c) { return HttpClient::build(c); };
  if (hooks.proxy_source != nullptr) {
    out.settings = hooks.proxy_source->read_internet_settings();
  } else {
    out.settings = platform::make_system_proxy_source()->read_internet_settings();
  }
  return out;
}

// Applies the system proxy, announcing it and where it was read first ("Kelo Dev Log: Using proxy
// from environment variable https_proxy for downloads: http://..."); an unusable location is
// dropped silently.
void apply_system_proxy(HttpClientConfig& config, const Resolved& r, std::string_view purpose) {
  if (!r.settings) return;
  // The bypass list is taken over even when no proxy location follows or the location is refused
  // below.
  config.proxy_bypass = r.settings->proxy_bypass;
  const auto location = system_proxy_location(*r.settings);
  if (!location) return;
  std::string line = "Kelo Dev Log: Using ";
  line += r.settings->origin.empty() ? "system proxy" : "proxy from " + r.settings->origin;
  line += purpose;
  line += ": ";
  line += redact_proxy_location(*location);
  r.write_stderr(line);
  // By now the line is written, so a refused location is still announced; the mode then stays at
  // its default.
  if (!validate_proxy_location(*location)) return;
  config.proxy_mode = ProxyMode::kExplicit;
  config.proxy = *location;
}

}  // namespace

HttpClientConfig api_client_config() {
  HttpClientConfig config;
  config.connect_timeout = kApiConnectTimeout;
  config.total_timeout = kApiRequestTimeout;
  config.tcp_keepalive_idle = kApiKeepAliveIdle;
  config.pool_idle_timeout = kApiPoolIdleTimeout;
  config.pool_max_idle = kApiPoolMaxIdle;
  return config;
}

HttpClientConfig download_client_config() {
  HttpClientConfig config;
  // The total timeout stays unset, so a long download is not cut off by this configuration.
  config.connect_timeout = kDownloadConnectTimeout;
  return config;
}

util::Result<std::shared_ptr<HttpClient>> make_api_http_client(const ClientBuildHooks& hooks) {
  const Resolved r = resolve(hooks);
  HttpClientConfig config = api_client_config();
  apply_system_proxy(config, r, "");
  auto built = r.build(config);
  if (built) return built;
  r.write_stderr("Kelo Dev Log: HTTP client build failed (" + built.error() +
                 "); falling back to default");
  // Same limits and bypass list, but no explicit proxy; the proxy mode is back at its default.
  HttpClientConfig plain = api_client_config();
  if (r.settings) plain.proxy_bypass = r.settings->proxy_bypass;
  auto rebuilt = r.build(plain);
  if (rebuilt) return rebuilt;
  // Last resort: even the limits are given up, and an error from this build goes to the caller.
  return r.build(HttpClientConfig{});
}

util::Result<std::shared_ptr<HttpClient>> make_download_http_client(const ClientBuildHooks& hooks) {
  const Resolved r = resolve(hooks);
  HttpClientConfig config = download_client_config();
  apply_system_proxy(config, r, " for downloads");
  auto built = r.build(config);
  if (built) return built;
  return r.build(HttpClientConfig{});
}

util::Result<std::shared_ptr<HttpClient>> build_api_http_client() {
  // Never destroyed: the client may still be in use by detached work while the process exits.
  struct Cell {
    std::mutex mutex;
    std::shared_ptr<HttpClient> client;
  };
  static Cell* const cell = new Cell();
  // Held during the whole build, so a second caller waits and then finds the stored client.
  std::lock_guard lock(cell->mutex);
  if (cell->client) return cell->client;
  auto built = make_api_http_client();
  // Nothing is stored on failure, so the next call tries again.
  if (!built) return built;
  cell->client = built.value();
  return built;
}

util::Result<std::shared_ptr<HttpClient>> build_download_http_client() {
  return make_download_http_client();
}

}  // namespace kelo::net
