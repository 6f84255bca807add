// The two configured clients: the shared API client of the cloud calls (built once per process) and
// the download client (a new one per download). Both take the user's system proxy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "net/http_client.h"
#include "platform/proxy_source.h"
#include "util/result.h"

namespace kelo::net {

inline constexpr std::chrono::seconds kApiConnectTimeout{20};
inline constexpr std::chrono::seconds kApiRequestTimeout{900};
inline constexpr std::chrono::seconds kApiKeepAliveIdle{60};
inline constexpr std::chrono::seconds kApiPoolIdleTimeout{90};
inline constexpr long kApiPoolMaxIdle = 8;
inline constexpr std::chrono::seconds kDownloadConnectTimeout{20};

// The API client's limits, without a proxy.
HttpClientConfig api_client_config();
// The download client's limits, without a proxy.
HttpClientConfig download_client_config();

// Seams for tests; the defaults are the platform's proxy source, stderr and HttpClient::build.
struct ClientBuildHooks {
  const platform::ProxySource* proxy_source = nullptr;
  std::function<void(std::string_view line)> write_stderr;
  std::function<util::Result<std::shared_ptr<HttpClient>>(const HttpClientConfig&)> build;
};

// Builds the API client as the first user of the process would: proxy line, proxy dropped when
// unusable, a rebuild without the proxy after a failed build, then the plain default client.
util::Result<std::shared_ptr<HttpClient>> make_api_http_client(const ClientBuildHooks& hooks = {});
util::Result<std::shared_ptr<HttpClient>> make_download_http_client(
    const ClientBuildHooks& hooks = {});

// The process-wide API client: built on first use (concurrent first users wait for that one build)
// and shared by every later caller. A failed build is not remembered.
util::Result<std::shared_ptr<HttpClient>> build_api_http_client();
// A fresh download client for one download.
util::Result<std::shared_ptr<HttpClient>> build_download_http_client();

}  // namespace kelo::net
