// A Parakeet download over a complete set already on disk: the task re-hashes all four files of
// the real sizes (670,478,772 bytes of random data) before it accepts them, sending its five
// events, and asks the network for nothing. The baseline is coreutils' sha256sum over the same four
// files in the same run, after a warm-up read of both, so both hash from the page cache. The ratio
// is Kelo's time / sha256sum's time (below 1 means Kelo is faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "artifacts/artifact_state.h"
#include "artifacts/model_downloads.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "platform/process.h"
#include "util/sha256.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Fixture {
  fs::path dir;
  std::shared_ptr<kelo::util::Runtime> runtime = std::make_shared<kelo::util::Runtime>();
  kelo::core::AppHandle app{runtime};
  kelo::artifacts::ModelServices services;
  std::atomic<int> events{0};

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kelo-bench-models-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    const fs::path folder = dir / "models" / "parakeet-v3";
    fs::create_directories(folder);
    std::mt19937_64 random(11);
    std::string block(1 << 20, '\0');
    services.store.local_data_dir = [this]() -> kelo::util::Result<fs::path> { return dir; };
    services.store.parakeet_files.clear();
    for (const auto& pinned : kelo::engines::PARAKEET_V3_FILES()) {
      std::ofstream out(folder / pinned.label, std::ios::binary);
      auto digest = kelo::util::Sha256::create().value();
      for (std::uint64_t left = pinned.size; left > 0;) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          const auto value = random();
          std::memcpy(&block[i], &value, 8);
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        digest.update(block.data(), n);
        left -= n;
      }
      // Never requested: the files are complete.
      services.store.parakeet_files.push_back(
          {pinned.label, "http://127.0.0.1:9/" + pinned.label, digest.finish_hex(), pinned.size});
    }
    services.build_client = [] { return kelo::net::HttpClient::build({}); };
    app.manage(std::make_shared<kelo::artifacts::ArtifactState>());
    app.events().set_window_emitter(
        [this](const std::string&, const nlohmann::ordered_json&) { ++events; });
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& file : services.store.parakeet_files) {
      out.push_back((dir / "models" / "parakeet-v3" / file.label).string());
    }
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double time_kelo() {
  Fixture& f = fixture();
  f.events = 0;
  const auto start = Clock::now();
  auto done = kelo::artifacts::download_parakeet_model(f.app, f.services);
  const auto end = Clock::now();
  if (!done) throw std::runtime_error(done.error());
  if (f.events != 5) throw std::runtime_error("expected five events");
  return std::chrono::duration<double>(end - start).count();
}

double time_sha256sum() {
  kelo::platform::ProcessSpec spec;
  spec.program = "/usr/bin/sha256sum";
  spec.args = fixture().paths();
  spec.stderr_mode = kelo::platform::StdioMode::Null;
  const auto start = Clock::now();
  auto child = kelo::platform::spawn_process(spec);
  if (!child) throw std::runtime_error(child.error());
  auto out = child->take_stdout();
  char buffer[512];
  while (true) {
    auto got = out->read(buffer, sizeof buffer);
    if (!got || *got == 0) break;
  }
  auto status = child->wait();
  const auto end = Clock::now();
  if (!status || !status->success()) throw std::runtime_error("sha256sum failed");
  return std::chrono::duration<double>(end - start).count();
}

constexpr double kSetBytes = 670478772.0;

void BM_ParakeetSetAlreadyPresent(benchmark::State& state) {
  time_kelo();  // warm the page cache
  for (auto _ : state) state.SetIterationTime(time_kelo());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSetBytes));
}

void BM_Sha256sumOfTheSet(benchmark::State& state) {
  time_sha256sum();
  for (auto _ : state) state.SetIterationTime(time_sha256sum());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSetBytes));
}

// Alternating runs of both, so drift of the machine hits both alike; reports the ratio.
void BM_RatioToSha256sum(benchmark::State& state) {
  time_kelo();
  time_sha256sum();
  double kelo_total = 0, baseline_total = 0;
  for (auto _ : state) {
    const double kelo = time_kelo();
    const double baseline = time_sha256sum();
    kelo_total += kelo;
    baseline_total += baseline;
    state.SetIterationTime(kelo);
  }
  state.counters["kelo_s"] = kelo_total / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = baseline_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = kelo_total / baseline_total;
}

}  // namespace

BENCHMARK(BM_ParakeetSetAlreadyPresent)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Sha256sumOfTheSet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RatioToSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
