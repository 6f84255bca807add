// Kelo's own Parakeet server program (binaries/, on the real sherpa-onnx library) with the tiny
// Parakeet-shaped model, so the figures are the server's own costs, not a real model's:
// - BM_StartToReady: from starting the program to its first answered warm-up (one second of
//   silence over a fresh connection, as Kelo proves a server ready): the library and model load,
//   the listen, the first inference.
// - BM_KeptConnectionRoundTrip/16000: one request of 1 s of audio over a kept connection, the
//   reply read (Kelo's streaming request). Counters: fake_ms, the same request against the fake
//   server (which answers at once, so only the transport counts), and ratio_to_fake.
// - BM_PeakMemoryWhileAssembling10Min: the server's peak resident memory while a 10-minute request
//   (9,600,000 samples, 38.4 MB) arrives, over its resident memory before: growth_per_payload near
//   1.0 means the samples are received straight into one buffer, never copied a second time.
// Run: build/bench/bench_sherpa_server
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "engines/parakeet/parakeet_client.h"
#include "fake_parakeet_bench_server.h"
#include "support/sherpa_server_client.h"
#include "support/sherpa_server_process.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet_model.h"

namespace {
namespace fs = std::filesystem;
using namespace kelo;
using Clock = std::chrono::steady_clock;

struct TinyModel {
  testing::TempDir dir;
  fs::path folder = dir / "model";
  TinyModel() { testing::write_tiny_parakeet_model(folder); }
};

std::unique_ptr<testing::SherpaServerProcess> start_server(const TinyModel& model,
                                                           std::uint16_t port) {
  auto args = testing::sherpa_model_args(model.folder);
  args.push_back("--num-work-threads=4");
  args.push_back("--max-utterance-length=1200");
  args.push_back("--log-file=" + (model.dir / "server-log.txt").string());
  args.push_back("--port=" + std::to_string(port));
  return std::make_unique<testing::SherpaServerProcess>(
      testing::SherpaServerProcess::Options{args});
}

// The server once it listens; none (the benchmark skipped) when it does not come up.
std::unique_ptr<testing::SherpaServerProcess> listening_server(const TinyModel& model,
                                                               std::uint16_t port,
                                                               benchmark::State& state) {
  auto server = start_server(model, port);
  if (server->wait_for_stderr("Listening on")) return server;
  state.SkipWithError("the server did not start");
  return nullptr;
}

void BM_StartToReady(benchmark::State& state) {
  const TinyModel model;
  for (auto _ : state) {
    const std::uint16_t port = testing::free_loopback_port_number();
    const auto started = Clock::now();
    auto server = start_server(model, port);
    engines::WarmUpOutcome outcome;
    do {
      outcome = engines::warm_up_parakeet_server(port);
    } while (outcome.kind == engines::WarmUpOutcome::Kind::NotConnected &&
             Clock::now() - started < std::chrono::seconds(60));
    const auto ready = Clock::now();
    if (outcome.kind != engines::WarmUpOutcome::Kind::Ready) {
      state.SkipWithError(("not ready: " + outcome.message).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ready - started).count());
    server.reset();
  }
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Seconds per request of `samples` over one kept connection, averaged over `rounds`.
double round_trip_seconds(std::uint16_t port, const std::vector<float>& samples, int rounds) {
  core::AppHandle handle(std::make_shared<util::Runtime>());
  auto engine_state = std::make_shared<engines::EngineState>();
  engine_state->parakeet_port.store(port);
  handle.manage(engine_state);
  engines::ParakeetConnection connection;
  connection.app = &handle;
  connection.stop = std::make_shared<std::atomic<bool>>(false);
  (void)engines::request_parakeet_preview(connection, samples);  // opens the connection
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto text = engines::request_parakeet_preview(connection, samples);
    if (!text) throw std::runtime_error(text.error());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
  engines::close_parakeet_connection(connection);
  return seconds;
}

void BM_KeptConnectionRoundTrip(benchmark::State& state) {
  const TinyModel model;
  const std::uint16_t port = testing::free_loopback_port_number();
  auto server = listening_server(model, port, state);
  if (!server) return;
  bench::FakeParakeetServer fake;
  const auto samples = testing::loud_samples(static_cast<std::size_t>(state.range(0)));
  double real_total = 0;
  double fake_total = 0;
  for (auto _ : state) {
    const double real = round_trip_seconds(port, samples, 20);
    fake_total += round_trip_seconds(fake.port, samples, 20);
    real_total += real;
    state.SetIterationTime(real);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["fake_ms"] = fake_total / n * 1000.0;
  state.counters["ratio_to_fake"] = fake_total > 0 ? real_total / fake_total : 0.0;
}
BENCHMARK(BM_KeptConnectionRoundTrip)
    ->Arg(16000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// VmRSS or VmHWM of a process, in bytes.
double status_bytes(std::uint32_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  return 0;
}

void BM_PeakMemoryWhileAssembling10Min(benchmark::State& state) {
  const TinyModel model;
  const std::uint16_t port = testing::free_loopback_port_number();
  auto server = listening_server(model, port, state);
  if (!server) return;
  constexpr std::size_t kSamples = 16000 * 600;
  const std::vector<float> minute = testing::loud_samples(16000 * 60);
  for (auto _ : state) {
    testing::ServerClient client(port);
    // One decode first, so the inference's own allocations are in the baseline.
    (void)client.request(testing::request_stream(16000, testing::loud_samples(16000)));
    const double before = status_bytes(server->pid(), "VmRSS");
    std::string stream =
        testing::request_stream(16000, {}, static_cast<std::int32_t>(kSamples * 4));
    stream.reserve(8 + kSamples * 4);
    for (int m = 0; m < 10; ++m) {
      stream.append(reinterpret_cast<const char*>(minute.data()), minute.size() * 4);
    }
    // Everything but the last message, then wait until the server holds it.
    const std::string head = stream.substr(0, stream.size() - 4);
    client.send(head, 65536 + 8);
    const double payload = static_cast<double>(kSamples * 4);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (status_bytes(server->pid(), "VmRSS") - before < 0.98 * payload &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double peak = status_bytes(server->pid(), "VmHWM");
    client.send(stream.substr(stream.size() - 4));
    (void)client.next(std::chrono::seconds(120));
    client.done();
    state.counters["payload_mb"] = payload / 1e6;
    state.counters["peak_growth_mb"] = (peak - before) / 1e6;
    state.counters["growth_per_payload"] = (peak - before) / payload;
  }
}
BENCHMARK(BM_PeakMemoryWhileAssembling10Min)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
