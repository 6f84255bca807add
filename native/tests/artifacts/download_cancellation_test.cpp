// A cancel against peers that hold the download in a wait: a server silent before its response
// head, one silent in the middle of the body, and a proxy that accepts CONNECT and never answers.
// The cancel ends the call within a second, always as the cancellation, and removes the partial
// file; the stall limit (10 s here) is never what ends it.
#include <gtest/gtest.h>

#include <future>

#include "artifacts/download_engine.h"
#include "support/raw_http_server.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace kelo::artifacts;
using kelo::testing::RawConnection;
using kelo::testing::RawHttpServer;
using kelo::testing::RawRequest;
using kelo::testing::TempDir;
using kelo::testing::sha256_of;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 5000;
const std::string kBody(kSize, 'k');

std::shared_ptr<kelo::net::HttpClient> client_through(std::optional<std::string> proxy) {
  kelo::net::HttpClientConfig config;
  if (proxy) {
    config.proxy_mode = kelo::net::ProxyMode::kExplicit;
    config.proxy = *proxy;
  } else {
    config.proxy_mode = kelo::net::ProxyMode::kNone;
  }
  auto built = kelo::net::HttpClient::build(config);
  if (!built) throw std::runtime_error(built.error());
  return built.value();
}

// What a download runs in: its runtime and the registries its cancel key lives in.
struct Downloads {
  kelo::util::Runtime runtime;
  DownloadRegistries registries;
  DownloadContext context{.runtime = &runtime, .registries = &registries};
};

struct HostilePeer {
  const char* name;
  RawHttpServer::Handler handler;
  bool via_proxy;           // the server is a proxy; the file lies behind it on an https host
  std::uint64_t body_seen;  // bytes the call has written before it is cancelled
};

}  // namespace

TEST(DownloadCancellation, EndsAtOnceWhileARequestOrAChunkIsAwaited) {
  const HostilePeer peers[] = {
      {"server silent before its head", [](const RawRequest&, RawConnection& c) { c.hold(); },
       false, 0},
      {"server silent in the middle of the body",
       [](const RawRequest&, RawConnection& c) {
         c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(kSize)}}));
         c.write(kBody.substr(0, 1000));
         c.hold();
       },
       false, 1000},
      {"proxy that accepts CONNECT and never answers",
       [](const RawRequest&, RawConnection& c) { c.hold(); }, true, 0},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    TempDir dir;
    Downloads downloads;
    auto& registries = downloads.registries;
    auto& context = downloads.context;
    RawHttpServer server(peer.handler);

    ArtifactDownloadRequest request;
    request.stall_timeout = 10s;
    request.spec = ArtifactSpec{
        "ggml-base.bin",
        peer.via_proxy ? "https://models.invalid/ggml-base.bin" : server.url("/ggml-base.bin"),
        sha256_of(kBody), kSize};
    request.client =
        client_through(peer.via_proxy ? std::optional<std::string>(server.url("")) : std::nullopt);
    request.destination = dir / "models" / "ggml-base.bin";
    request.cancel_key = "base";
    std::atomic<std::uint64_t> reported{0};
    request.progress = [&](std::uint64_t n) { reported = n; };
    auto call =
        std::async(std::launch::async, [&] { return download_pinned_artifact(request, context); });

    // The peer has the request (the proxy its CONNECT) and the call waits on it.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while ((server.request_count() == 0 || reported < peer.body_seen) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.request_count(), 1u);
    if (peer.via_proxy) {
      EXPECT_EQ(server.requests()[0].method, "CONNECT");
    }
    std::this_thread::sleep_for(200ms);

    const auto cancelled_at = std::chrono::steady_clock::now();
    registries.request_download_cancellation("base");
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the cancel did not end the call";
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_LT(took, 1s);
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download of 'ggml-base.bin' cancelled");
    EXPECT_FALSE(fs::exists(partial_artifact_path(request.destination, request.spec).value()));
    EXPECT_FALSE(fs::exists(request.destination));
    server.release();
  }
}

// Whatever ended the call once the key was recorded, the outcome is the cancellation: here the
// server answers the cancelled request with an error status.
TEST(DownloadCancellation, AFailureAfterTheCancelEndsAsTheCancellation) {
  TempDir dir;
  Downloads downloads;
  auto& registries = downloads.registries;
  auto& context = downloads.context;
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    registries.request_download_cancellation("base");
    c.write(RawHttpServer::head(503, "Service Unavailable", {{"Content-Length", "0"}}));
  });
  ArtifactDownloadRequest request;
  request.spec =
      ArtifactSpec{"ggml-base.bin", server.url("/ggml-base.bin"), sha256_of(kBody), kSize};
  request.client = client_through(std::nullopt);
  request.destination = dir / "models" / "ggml-base.bin";
  request.cancel_key = "base";
  auto result = download_pinned_artifact(request, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download of 'ggml-base.bin' cancelled");

  // A failure with no cancel recorded stays the failure.
  registries.clear_download_cancellation("base");
  RawHttpServer failing([](const RawRequest&, RawConnection& c) {
    c.write(RawHttpServer::head(503, "Service Unavailable", {{"Content-Length", "0"}}));
  });
  request.spec.url = failing.url("/ggml-base.bin");
  auto failed = download_pinned_artifact(request, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to download 'ggml-base.bin': HTTP 503 Service Unavailable");
}
