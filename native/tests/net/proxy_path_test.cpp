// Requests through real proxies on loopback: tinyproxy (HTTP) and microsocks (SOCKS5), each started
// on a free port with a private configuration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "net/http_client.h"
#include "platform/net.h"
#include "support/child_process.h"
#include "support/refused_port.h"
#include "support/scoped_env.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo::net;
using kelo::testing::ChildProcess;
using kelo::testing::RecordedRequest;
using kelo::testing::StubHttpServer;
using kelo::testing::TempDir;

namespace {

StubHttpServer::Responder ok_responder() {
  return
      [](const RecordedRequest&, httplib::Response& res) { res.set_content("ok", "text/plain"); };
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  return request;
}

// The proxy `argv` started for `port`, once it listens there itself; none when it ended first (it
// could not bind the port: another program took it after it was picked).
std::unique_ptr<ChildProcess> start_proxy(const std::vector<std::string>& argv, int port,
                                          const std::string& log) {
  auto proxy = std::make_unique<ChildProcess>(argv, log);
  const auto pid = static_cast<std::uint32_t>(proxy->pid());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    // A zero wait just asks whether the process has ended. It is checked before the port, so a
    // proxy that failed to bind is reported as soon as it is gone.
    if (proxy->wait_for(0ms)) return nullptr;
    // The lookup includes the process id because a successful connection would prove too little:
    // another program could be listening on that port.
    const auto listener =
        kelo::platform::loopback_port_listener(static_cast<std::uint16_t>(port), pid);
    if (listener == kelo::platform::PortListener::Process) return proxy;
    std::this_thread::sleep_for(20ms);
  }
  // A proxy that neither ends nor listens within 20 s is an error, unlike the null above, which
  // stands for a process that ended early.
  throw std::runtime_error(argv[0] + " did not start");
}

struct Tinyproxy {
  TempDir dir;
  int port = 0;
  // Declared after `dir` and therefore destroyed before it, so the directory with the
  // configuration and the log outlives the process handle.
  std::unique_ptr<ChildProcess> process;
  Tinyproxy() {
    process = kelo::testing::start_on_free_port([&](std::uint16_t picked) {
      // Stored on each attempt and written into the configuration again, so that location() and
      // the file both name the port of the proxy that finally started.
      port = picked;
      kelo::testing::write_file(dir / "tinyproxy.conf",
                                "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                    "LogLevel Error\nMaxClients 16\n");
      return start_proxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, port,
                         (dir / "tinyproxy.log").string());
    });
    if (!process) throw std::runtime_error("tinyproxy found no free port");
  }
  std::string location() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Outgoing connections leave from 127.0.0.2, so the server can tell the proxy was on the path.
struct Microsocks {
  TempDir dir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  // Started like tinyproxy, except that the settings go on the command line and the directory
  // holds just the log.
  Microsocks() {
    process = kelo::testing::start_on_free_port([&](std::uint16_t picked) {
      port = picked;
      return start_proxy(
          {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.2"}, port,
          (dir / "microsocks.log").string());
    });
    if (!process) throw std::runtime_error("microsocks found no free port");
  }
  std::string location() const { return "socks5://127.0.0.1:" + std::to_string(port); }
};

std::shared_ptr<kelo::net::HttpClient> client_through(const std::string& proxy,
                                                      bool loopback_bypass) {
  kelo::net::HttpClientConfig config;
  config.proxy_mode = ProxyMode::kExplicit;
  config.proxy = proxy;
  // The servers in these tests are on loopback themselves, so a test that wants its request to go
  // through the proxy has to pass false here.
  config.loopback_bypasses_proxy = loopback_bypass;
  config.connect_timeout = 20s;
  return HttpClient::build(config).value();
}

}  // namespace

TEST(ProxyPath, HttpProxyCarriesTheRequest) {
  Tinyproxy proxy;
  StubHttpServer stub(ok_responder());
  auto response = client_through(proxy.location(), false)->send(get(stub.url("/v1/models")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "ok");
  const auto rec = stub.requests().at(0);
  // An HTTP proxy names itself in the Via header, so finding tinyproxy there proves that the
  // request took that path.
  EXPECT_NE(rec.header("Via").find("tinyproxy"), std::string::npos) << rec.header("Via");
}

TEST(ProxyPath, Socks5ProxyCarriesTheRequest) {
  Microsocks proxy;
  StubHttpServer stub(ok_responder());
  auto response = client_through(proxy.location(), false)->send(get(stub.url("/v1/models")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(stub.requests().at(0).remote_addr, "127.0.0.2");
}

TEST(ProxyPath, LoopbackNeverGoesThroughTheProxy) {
  Tinyproxy proxy;
  StubHttpServer stub(ok_responder());
  auto response = client_through(proxy.location(), true)->send(get(stub.url("/x")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(stub.requests().at(0).has_header("Via"));

  Microsocks socks;
  ASSERT_TRUE(client_through(socks.location(), true)->send(get(stub.url("/y"))));
  // Index 1, because the same server has already recorded the request made past tinyproxy.
  EXPECT_EQ(stub.requests().at(1).remote_addr, "127.0.0.1");
}

TEST(ProxyPath, DeadProxyIsAProxyError) {
  const kelo::testing::RefusedPort dead;
  StubHttpServer stub(ok_responder());
  for (const std::string scheme : {"http", "socks5"}) {
    auto response = client_through(scheme + "://127.0.0.1:" + std::to_string(dead.port()), false)
                        ->send(get(stub.url("/x")));
    ASSERT_FALSE(response) << scheme;
    EXPECT_NE(response.error().find("proxy"), std::string::npos) << response.error();
  }
  // The client must not fall back to a direct connection when the proxy is down; the server was
  // reachable, so such a request would have been counted.
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST(ProxyPath, NoProxyModeIgnoresTheEnvironment) {
  const kelo::testing::RefusedPort dead;
  // Nothing accepts connections at this address. If the client took its proxy from the
  // environment, as libcurl does by default, the request below would fail, so its success shows
  // that the variable was ignored.
  const std::string dead_proxy = dead.base_url();
  kelo::testing::ScopedEnv env;
  env.set("http_proxy", dead_proxy).set("no_proxy", "");
  StubHttpServer stub(ok_responder());
  kelo::net::HttpClientConfig config;
  config.proxy_mode = ProxyMode::kNone;
  // With the bypass on, the request would succeed whatever the proxy mode does, and the test would
  // prove nothing.
  config.loopback_bypasses_proxy = false;
  auto response = HttpClient::build(config).value()->send(get(stub.url("/x")));
  ASSERT_TRUE(response) << response.error();
}
