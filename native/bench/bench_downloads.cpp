// The pinned-download engine on loopback: a 512 MiB file fetched, hashed while written, synced and
// installed, against `curl -o` of the same file from the same server in the same run (ratio = kelo
// time / curl time); the time from the last byte received to success at 64 and 512 MiB (without a
// second pass over the file it should not grow with the size); and progress reports per GiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "artifacts/download_engine.h"
#include "platform/process.h"
#include "support/raw_http_server.h"
#include "util/sha256.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelo::testing::RawConnection;
using kelo::testing::RawHttpServer;
using kelo::testing::RawRequest;

// Both benchmarks share one fixture, built on first use: a server that hands out prefixes of one
// random body, the expected digests and the HTTP client. time_kelo runs a download through the
// engine, with a progress callback that catches the moment the full size is reported; time_curl
// runs a child process against the same URL. The seconds go to SetIterationTime, so setup and the
// curl runs stay out of the reported time. An unmeasured first round builds the fixture before the
// loops start.
constexpr std::size_t kMiB = 1 << 20;

// Members are destroyed in reverse order, so the client goes before the server, and the body
// outlives the server whose handler reads it.
struct Fixture {
  fs::path dir;
  std::string body;  // the largest file; smaller ones are its prefixes
  std::string digest_64, digest_512;
  RawHttpServer server;
  kelo::util::Runtime runtime;
  std::shared_ptr<kelo::net::HttpClient> client;

  Fixture() : server([this](const RawRequest& r, RawConnection& c) { serve(r, c); }) {
    std::string pattern = (fs::temp_directory_path() / "kelo-bench-dl-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    body.resize(512 * kMiB);
    std::mt19937_64 random(7);
    // Eight bytes are written at a time; the size is a multiple of 8, so the last copy ends
    // exactly at the end of the body. The fixed seed repeats the same bytes on each start.
    for (std::size_t i = 0; i < body.size(); i += 8) {
      const auto value = random();
      std::memcpy(&body[i], &value, 8);
    }
    digest_64 = sha256(std::string_view(body).substr(0, 64 * kMiB));
    digest_512 = sha256(body);
    client = kelo::net::HttpClient::build({}).value();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string sha256(std::string_view bytes) {
    auto digest = kelo::util::Sha256::create().value();
    digest.update(bytes);
    return digest.finish_hex();
  }

  // "/<MiB>" serves the first MiB of the body.
  void serve(const RawRequest& r, RawConnection& c) {
    // The target carries the size in MiB: "/64" gives 64 * 1048576 = 67108864 bytes. It must not
    // exceed 512, the length of the body.
    const std::size_t size = std::stoul(r.target.substr(1)) * kMiB;
    c.write(RawHttpServer::head(200, "OK", {{"Content-Length", std::to_string(size)}}));
    for (std::size_t at = 0; at < size; at += kMiB) {
      if (!c.write(std::string_view(body).substr(at, kMiB))) return;
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct KeloRun {
  double total_s = 0;
  double last_byte_to_success_s = 0;
  std::uint64_t reports = 0;
};

KeloRun time_kelo(std::size_t mib) {
  Fixture& f = fixture();
  static int serial = 0;
  // The serial gives each run its own destination, so a file left by an earlier run is not in the
  // way. Nothing here deletes these files before the fixture is destroyed, so the disk must hold
  // them all.
  const fs::path destination =
      f.dir / ("kelo-" + std::to_string(mib) + "-" + std::to_string(++serial) + ".bin");
  kelo::artifacts::ArtifactDownloadRequest request;
  request.client = f.client;
  // The size must be 64 or 512: any other would be paired with the 512 MiB digest, which does not
  // match its bytes.
  request.spec = {"bench.bin", f.server.url("/" + std::to_string(mib)),
                  mib == 64 ? f.digest_64 : f.digest_512, mib * kMiB};
  request.destination = destination;
  request.cancel_key = "bench";
  KeloRun run;
  Clock::time_point last_byte;
  request.progress = [&](std::uint64_t n) {
    ++run.reports;
    // A default time_point means not yet seen, so only the first report of the full size sets the
    // mark; taking a later one would shorten the measured tail.
    if (n == request.spec.size && last_byte == Clock::time_point{}) last_byte = Clock::now();
  };
  kelo::artifacts::DownloadContext context;
  context.runtime = &f.runtime;
  const auto start = Clock::now();
  auto result = kelo::artifacts::download_pinned_artifact(request, context);
  const auto end = Clock::now();
  if (!result) throw std::runtime_error(result.error());
  run.total_s = std::chrono::duration<double>(end - start).count();
  run.last_byte_to_success_s = std::chrono::duration<double>(end - last_byte).count();
  return run;
}

double time_curl(std::size_t mib) {
  Fixture& f = fixture();
  const fs::path out = f.dir / ("curl-" + std::to_string(mib) + ".bin");
  fs::remove(out);
  kelo::platform::ProcessSpec spec;
  spec.program = "/usr/bin/curl";
  spec.args = {"-s", "-o", out.string(), f.server.url("/" + std::to_string(mib))};
  spec.stdout_mode = kelo::platform::StdioMode::Null;
  spec.stderr_mode = kelo::platform::StdioMode::Null;
  // The clock covers starting curl and waiting for its exit, so process start-up counts towards
  // its time.
  const auto start = Clock::now();
  auto child = kelo::platform::spawn_process(spec);
  if (!child) throw std::runtime_error(child.error());
  auto status = child->wait();
  const auto end = Clock::now();
  if (!status || !status->success()) throw std::runtime_error("curl failed");
  return std::chrono::duration<double>(end - start).count();
}

// Alternating runs of both, so drift of the machine hits both alike.
void BM_Download512MiBRatioToCurl(benchmark::State& state) {
  time_kelo(512);
  time_curl(512);
  double kelo_total = 0, curl_total = 0, reports = 0;
  for (auto _ : state) {
    const KeloRun kelo = time_kelo(512);
    const double curl = time_curl(512);
    kelo_total += kelo.total_s;
    curl_total += curl;
    reports += static_cast<double>(kelo.reports);
    state.SetIterationTime(kelo.total_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kelo_s"] = kelo_total / n;
  state.counters["curl_s"] = curl_total / n;
  // A ratio of sums, not a mean of ratios: kelo 2 s and 4 s against curl 1 s and 3 s gives 6 / 4 =
  // 1.5.
  state.counters["ratio"] = kelo_total / curl_total;
  state.counters["reports_per_GiB"] = reports / n * 2.0;  // 512 MiB is half a GiB
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 512 * kMiB));
}

void BM_LastByteToSuccess(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  time_kelo(mib);
  double total = 0;
  for (auto _ : state) {
    const KeloRun kelo = time_kelo(mib);
    total += kelo.last_byte_to_success_s;
    state.SetIterationTime(kelo.last_byte_to_success_s);
  }
  state.counters["last_byte_to_success_ms"] = total / static_cast<double>(state.iterations()) * 1e3;
}

}  // namespace

BENCHMARK(BM_Download512MiBRatioToCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// The fixed count matters here: the iteration time is only the short tail, and a run sized by
// minimum time could repeat whole downloads many times to fill it.
BENCHMARK(BM_LastByteToSuccess)
    ->Arg(64)
    ->Arg(512)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_MAIN();
