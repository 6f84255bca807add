// The memory of Kelo's own Parakeet server program (binaries/, on the real sherpa-onnx library)
// with the tiny Parakeet-shaped model, under the loads that used to make it grow, with Kelo's
// command line (a work thread per hardware thread):
// - BM_IdleMemoryAfterLongRequests: resident memory once 30 ten-minute requests (9,600,000
//   samples, 38.4 MB each; two clients side by side) are answered, against the memory before
//   them: idle_mb_before, idle_mb_after.
// - BM_ClientThatNeverReads: a client that sends empty requests as fast as it can for 90 s and
//   reads none of the replies: resident memory at the start, at the end and at its highest, and
//   the growth per second over the run (rss_start_mb, rss_end_mb, rss_max_mb, growth_mb_per_s).
// - BM_PeakPerTenMinuteRequest: one ten-minute request, from its first byte to its reply, on a
//   fresh server: the peak resident memory above the memory before it, as a multiple of the
//   request's samples (peak_per_audio), and that growth in MB.
// The figures come from /proc/PID/status (VmRSS, VmHWM). KELO_BENCH_SHERPA_SERVER names another
// build of the program to measure (an earlier one, say), with its libraries beside it.
// Run: build/bench/bench_sherpa_server_memory
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "engines/parakeet/parakeet_engine_config.h"
#include "support/sherpa_server_client.h"
#include "support/sherpa_server_process.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet_model.h"

namespace {
namespace fs = std::filesystem;
using namespace kelo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTenMinutes = 16000 * 600;
constexpr double kMb = 1e6;

fs::path server_program() {
  const char* other = std::getenv("KELO_BENCH_SHERPA_SERVER");
  return other != nullptr && *other != '\0' ? fs::path(other) : testing::sherpa_server_program();
}

struct TinyModel {
  testing::TempDir dir;
  fs::path folder = dir / "model";
  TinyModel() { testing::write_tiny_parakeet_model(folder); }
};

// The server with Kelo's command line on a free port, once it listens; none (the benchmark
// skipped) when it does not come up.
std::unique_ptr<testing::SherpaServerProcess> listening_server(const TinyModel& model,
                                                               std::uint16_t& port,
                                                               benchmark::State& state) {
  port = testing::free_loopback_port_number();
  auto args = testing::sherpa_model_args(model.folder);
  args.push_back("--num-work-threads=" + std::to_string(engines::parakeet_thread_count()));
  args.push_back("--max-utterance-length=1200");
  args.push_back("--log-file=" + (model.dir / "server-log.txt").string());
  args.push_back("--port=" + std::to_string(port));
  auto server = std::make_unique<testing::SherpaServerProcess>(
      testing::SherpaServerProcess::Options{args, server_program()});
  if (server->wait_for_stderr("Listening on")) return server;
  state.SkipWithError("the server did not start");
  return nullptr;
}

// A ten-minute request of sound, as one byte stream.
const std::string& ten_minute_request() {
  static const std::string stream = [] {
    const std::vector<float> minute = testing::loud_samples(16000 * 60);
    std::string out =
        testing::request_stream(16000, {}, static_cast<std::int32_t>(kTenMinutes * 4));
    out.reserve(8 + kTenMinutes * 4);
    for (int m = 0; m < 10; ++m) {
      out.append(reinterpret_cast<const char*>(minute.data()), minute.size() * 4);
    }
    return out;
  }();
  return stream;
}

// One decode first, so the library's and the inference's own first allocations are in the
// baseline.
void warm_up(std::uint16_t port) {
  testing::ServerClient client(port);
  (void)client.request(testing::request_stream(16000, testing::loud_samples(16000)));
  client.done();
}

void BM_IdleMemoryAfterLongRequests(benchmark::State& state) {
  const TinyModel model;
  std::uint16_t port = 0;
  auto server = listening_server(model, port, state);
  if (!server) return;
  const std::string& request = ten_minute_request();
  constexpr int kClients = 2;
  constexpr int kEach = 15;
  for (auto _ : state) {
    warm_up(port);
    const double before = server->memory_bytes("VmRSS");
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        testing::ServerClient client(port);
        for (int i = 0; i < kEach; ++i) {
          if (!client.request(request).empty()) ++answered;
        }
        client.done();
      });
    }
    for (auto& t : clients) t.join();
    // The server settles: the last decode's memory is handed back after its reply went out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (answered != kClients * kEach) state.SkipWithError("a request was not answered");
    state.counters["idle_mb_before"] = before / kMb;
    state.counters["idle_mb_after"] = server->memory_bytes("VmRSS") / kMb;
  }
}
BENCHMARK(BM_IdleMemoryAfterLongRequests)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ClientThatNeverReads(benchmark::State& state) {
  const TinyModel model;
  std::uint16_t port = 0;
  auto server = listening_server(model, port, state);
  if (!server) return;
  constexpr auto kRun = std::chrono::seconds(90);
  for (auto _ : state) {
    warm_up(port);
    testing::RawWebSocketClient client(port);
    const std::string empty = testing::request_stream(16000, {});
    std::thread sender([&] {
      try {
        for (;;) client.send_binary(empty);
      } catch (const std::exception&) {
        // The connection was shut down: the run is over.
      }
    });
    const double start = server->memory_bytes("VmRSS");
    double highest = start;
    const auto began = Clock::now();
    while (Clock::now() - began < kRun) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      highest = std::max(highest, server->memory_bytes("VmRSS"));
    }
    const double end = server->memory_bytes("VmRSS");
    client.shut_down();
    sender.join();
    state.counters["rss_start_mb"] = start / kMb;
    state.counters["rss_end_mb"] = end / kMb;
    state.counters["rss_max_mb"] = highest / kMb;
    state.counters["growth_mb_per_s"] =
        (end - start) / kMb / std::chrono::duration<double>(kRun).count();
  }
}
BENCHMARK(BM_ClientThatNeverReads)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PeakPerTenMinuteRequest(benchmark::State& state) {
  const TinyModel model;
  const std::string& request = ten_minute_request();
  const double audio = static_cast<double>(kTenMinutes * 4);
  double growth = 0;
  for (auto _ : state) {
    std::uint16_t port = 0;
    auto server = listening_server(model, port, state);
    if (!server) return;
    warm_up(port);
    const double before = server->memory_bytes("VmRSS");
    testing::ServerClient client(port);
    const std::string reply = client.request(request);
    growth += server->memory_bytes("VmHWM") - before;
    client.done();
    if (reply.empty()) state.SkipWithError("the request was not answered");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["audio_mb"] = audio / kMb;
  state.counters["peak_growth_mb"] = growth / n / kMb;
  state.counters["peak_per_audio"] = growth / n / audio;
}
BENCHMARK(BM_PeakPerTenMinuteRequest)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
