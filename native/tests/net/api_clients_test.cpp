#include "net/api_clients.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/fake/proxy_source.h"

using namespace std::chrono_literals;
using namespace kelo::net;
using kelo::platform::dword_value;
using kelo::platform::InternetSettings;
using kelo::platform::text_value;
using kelo::platform::fake::StaticProxySource;

namespace {

InternetSettings proxy_settings(const std::string& server, std::uint32_t enable = 1) {
  InternetSettings s;
  s.proxy_enable = dword_value(enable);
  s.proxy_server = text_value(server);
  s.proxy_bypass = ".corp";
  return s;
}

struct Recorder {
  std::vector<std::string> lines;
  std::vector<kelo::net::HttpClientConfig> builds;
  int failures_left = 0;
  ClientBuildHooks hooks(const kelo::platform::ProxySource& source) {
    ClientBuildHooks h;
    h.proxy_source = &source;
    h.write_stderr = [this](std::string_view line) { lines.emplace_back(line); };
    h.build =
        [this](const HttpClientConfig& config) -> kelo::util::Result<std::shared_ptr<HttpClient>> {
      builds.push_back(config);
      if (failures_left > 0) {
        --failures_left;
        return kelo::util::fail("boom");
      }
      return HttpClient::build(config);
    };
    return h;
  }
};

void expect_api_limits(const HttpClientConfig& c) {
  EXPECT_EQ(c.connect_timeout, std::chrono::milliseconds(20s));
  EXPECT_EQ(c.total_timeout, std::chrono::milliseconds(900s));
  EXPECT_EQ(c.tcp_keepalive_idle, 60s);
  EXPECT_EQ(c.pool_idle_timeout, 90s);
  EXPECT_EQ(c.pool_max_idle, 8);
}

}  // namespace

TEST(ApiClients, ApiClientProxyTable) {
  struct Case {
    const char* name;
    std::optional<InternetSettings> settings;
    std::vector<std::string> lines;
    ProxyMode mode;
    std::string proxy;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, {}, ProxyMode::kDefault, ""},
      {"proxy off", proxy_settings("p:3128", 0), {}, ProxyMode::kDefault, ""},
      {"one address",
       proxy_settings("127.0.0.1:3128"),
       {"Kelo Dev Log: Using system proxy: http://127.0.0.1:3128"},
       ProxyMode::kExplicit,
       "http://127.0.0.1:3128"},
      {"socks entry",
       proxy_settings("socks=127.0.0.1:1080"),
       {"Kelo Dev Log: Using system proxy: socks5://127.0.0.1:1080"},
       ProxyMode::kExplicit,
       "socks5://127.0.0.1:1080"},
      {"empty https entry is dropped after the line",
       proxy_settings("https="),
       {"Kelo Dev Log: Using system proxy: http://"},
       ProxyMode::kDefault,
       ""},
      {"credentials stay out of the line",
       proxy_settings("u:secret@127.0.0.1:3128"),
       {"Kelo Dev Log: Using system proxy: http://***@127.0.0.1:3128"},
       ProxyMode::kExplicit,
       "http://u:secret@127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    StaticProxySource source(c.settings);
    Recorder rec;
    auto client = kelo::net::make_api_http_client(rec.hooks(source));
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ(rec.lines, c.lines) << c.name;
    ASSERT_EQ(rec.builds.size(), 1u) << c.name;
    EXPECT_EQ(client.value()->config().proxy_mode, c.mode) << c.name;
    EXPECT_EQ(client.value()->config().proxy, c.proxy) << c.name;
    expect_api_limits(client.value()->config());
    if (c.settings) {
      EXPECT_EQ(client.value()->config().proxy_bypass, ".corp") << c.name;
    }
  }
}

// The proxy variables as the clients use them: the scheme the user gave is kept, and what the
// settings form cannot hold is left to libcurl's own reading of the same variables.
TEST(ApiClients, ProxyVariablesKeepTheirScheme) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    ProxyMode mode;
    std::string proxy;
  } cases[] = {
      {"http proxy", {{"https_proxy", "http://p:3128"}}, ProxyMode::kExplicit, "http://p:3128"},
      {"socks5 proxy", {{"all_proxy", "socks5://s:1080"}}, ProxyMode::kExplicit, "socks5://s:1080"},
      {"socks5h resolves names at the proxy",
       {{"all_proxy", "socks5h://s:1080"}},
       ProxyMode::kDefault,
       ""},
      {"socks4", {{"https_proxy", "socks4://s:1080"}}, ProxyMode::kDefault, ""},
      {"socks4a", {{"https_proxy", "socks4a://s:1080"}}, ProxyMode::kDefault, ""},
      {"https proxy spoken to over TLS",
       {{"https_proxy", "https://p:443"}},
       ProxyMode::kDefault,
       ""},
      {"http_proxy alone", {{"http_proxy", "http://p:3128"}}, ProxyMode::kDefault, ""},
  };
  for (const auto& c : cases) {
    StaticProxySource source(kelo::platform::internet_settings_from_environment(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        }));
    for (const bool download : {false, true}) {
      Recorder recorder;
      auto built = download ? make_download_http_client(recorder.hooks(source))
                            : make_api_http_client(recorder.hooks(source));
      ASSERT_TRUE(built.ok()) << c.name;
      ASSERT_FALSE(recorder.builds.empty());
      EXPECT_EQ(recorder.builds[0].proxy_mode, c.mode) << c.name;
      EXPECT_EQ(recorder.builds[0].proxy, c.proxy) << c.name;
    }
  }
}

// The announced proxy names the variable it was read from; nothing on this platform reads Windows
// settings, so no line may say so.
TEST(ApiClients, ProxyLineNamesTheVariableItCameFrom) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    const char* api_line;
    const char* download_line;
  } cases[] = {
      {{{"https_proxy", "http://127.0.0.1:3128"}},
       "Kelo Dev Log: Using proxy from environment variable https_proxy: http://127.0.0.1:3128",
       "Kelo Dev Log: Using proxy from environment variable https_proxy for downloads: "
       "http://127.0.0.1:3128"},
      {{{"HTTPS_PROXY", "http://u:pw@127.0.0.1:3128"}},
       "Kelo Dev Log: Using proxy from environment variable HTTPS_PROXY: http://***@127.0.0.1:3128",
       "Kelo Dev Log: Using proxy from environment variable HTTPS_PROXY for downloads: "
       "http://***@127.0.0.1:3128"},
      {{{"all_proxy", "socks5://127.0.0.1:1080"}},
       "Kelo Dev Log: Using proxy from environment variable all_proxy: socks5://127.0.0.1:1080",
       "Kelo Dev Log: Using proxy from environment variable all_proxy for downloads: "
       "socks5://127.0.0.1:1080"},
  };
  for (const auto& c : cases) {
    StaticProxySource source(kelo::platform::internet_settings_from_environment(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        }));
    Recorder api;
    ASSERT_TRUE(make_api_http_client(api.hooks(source)));
    EXPECT_EQ(api.lines, std::vector<std::string>{c.api_line});
    Recorder download;
    ASSERT_TRUE(make_download_http_client(download.hooks(source)));
    EXPECT_EQ(download.lines, std::vector<std::string>{c.download_line});
  }
}

TEST(ApiClients, FailedBuildFallsBack) {
  StaticProxySource source(proxy_settings("127.0.0.1:3128"));
  {
    Recorder rec;
    rec.failures_left = 1;
    auto client = kelo::net::make_api_http_client(rec.hooks(source));
    ASSERT_TRUE(client);
    ASSERT_EQ(rec.lines.size(), 2u);
    EXPECT_EQ(rec.lines[1],
              "Kelo Dev Log: HTTP client build failed (boom); falling back to default");
    ASSERT_EQ(rec.builds.size(), 2u);
    EXPECT_EQ(rec.builds[1].proxy_mode, ProxyMode::kDefault);
    expect_api_limits(rec.builds[1]);
  }
  {
    Recorder rec;
    rec.failures_left = 2;
    auto client = kelo::net::make_api_http_client(rec.hooks(source));
    ASSERT_TRUE(client);
    EXPECT_EQ(rec.lines.size(), 2u);  // no further line
    ASSERT_EQ(rec.builds.size(), 3u);
    EXPECT_FALSE(rec.builds[2].connect_timeout.has_value());
    EXPECT_FALSE(rec.builds[2].total_timeout.has_value());
  }
}

TEST(ApiClients, DownloadClient) {
  StaticProxySource source(proxy_settings("127.0.0.1:3128"));
  Recorder rec;
  auto client = kelo::net::make_download_http_client(rec.hooks(source));
  ASSERT_TRUE(client);
  EXPECT_EQ(rec.lines, std::vector<std::string>{"Kelo Dev Log: Using system proxy for downloads: "
                                                "http://127.0.0.1:3128"});
  const auto& c = client.value()->config();
  EXPECT_EQ(c.connect_timeout, std::chrono::milliseconds(20s));
  EXPECT_FALSE(c.total_timeout.has_value());
  EXPECT_FALSE(c.pool_idle_timeout.has_value());
  EXPECT_EQ(c.proxy_mode, ProxyMode::kExplicit);

  Recorder failing;
  failing.failures_left = 1;
  ASSERT_TRUE(kelo::net::make_download_http_client(failing.hooks(source)));
  EXPECT_EQ(failing.lines.size(), 1u);  // only the proxy line
  ASSERT_EQ(failing.builds.size(), 2u);
  EXPECT_FALSE(failing.builds[1].connect_timeout.has_value());
}

TEST(ApiClients, SharedClientIsBuiltOnce) {
  std::vector<std::shared_ptr<kelo::net::HttpClient>> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = kelo::net::build_api_http_client().value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : seen) EXPECT_EQ(c.get(), seen[0].get());
  EXPECT_NE(kelo::net::build_download_http_client().value().get(), seen[0].get());
  expect_api_limits(seen[0]->config());
}
