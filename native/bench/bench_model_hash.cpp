// SHA-256 verification throughput of a 256 MiB model file against coreutils' sha256sum on the same
// file in the same run. Both read the file from the page cache after a warm-up read; the ratio is
// kelo time / sha256sum time (below 1 means Kelo is faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engines/support/model_verification.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
// 256 << 20 is 268,435,456 bytes, a whole number of the 1 MiB blocks the fixture writes. The
// throughput figures count this many bytes per iteration, so a size that is not a multiple of the
// block would leave the file longer than they assume.
constexpr std::size_t kFileBytes = 256ULL << 20;

struct BenchFile {
  fs::path dir;
  fs::path file;
  BenchFile() {
    std::string pattern = (fs::temp_directory_path() / "kelo-bench-hash-XXXXXX").string();
    // mkdtemp replaces the trailing X's in place, hence the mutable string.
    dir = ::mkdtemp(pattern.data());
    file = dir / "ggml-bench.bin";
    std::ofstream out(file, std::ios::binary);
    // The fixed seed gives every run the same file contents.
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      // The block's length is a multiple of 8, so the last copy starts at 1,048,568 and ends
      // exactly at 1,048,576.
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto value = random();
        std::memcpy(&block[i], &value, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~BenchFile() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The file is written on the first call and removed at program exit. time_kelo makes that call
// after starting its clock, so the first timing can include writing the file; each benchmark
// discards a warm-up result first.
BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

double time_kelo() {
  const auto start = std::chrono::steady_clock::now();
  auto digest = kelo::engines::sha256_file_hex(bench_file().file);
  const auto end = std::chrono::steady_clock::now();
  if (!digest) throw std::runtime_error(digest.error());
  benchmark::DoNotOptimize(digest->data());
  return std::chrono::duration<double>(end - start).count();
}

double time_sha256sum() {
  kelo::platform::ProcessSpec spec;
  spec.program = "/usr/bin/sha256sum";
  spec.args = {bench_file().file.string()};
  spec.stderr_mode = kelo::platform::StdioMode::Null;
  const auto start = std::chrono::steady_clock::now();
  auto child = kelo::platform::spawn_process(spec);
  if (!child) throw std::runtime_error(child.error());
  auto out = child->take_stdout();
  char buffer[256];
  // Reads to end of file before waiting, so the child cannot block on a full pipe. A read error
  // also ends the loop, and the exit status then decides. The measured time includes starting and
  // reaping the process.
  while (true) {
    auto got = out->read(buffer, sizeof buffer);
    if (!got || *got == 0) break;
  }
  auto status = child->wait();
  const auto end = std::chrono::steady_clock::now();
  if (!status || !status->success()) throw std::runtime_error("sha256sum failed");
  return std::chrono::duration<double>(end - start).count();
}

void BM_Sha256FileHex(benchmark::State& state) {
  time_kelo();  // warm the page cache
  for (auto _ : state) {
    state.SetIterationTime(time_kelo());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256sumBaseline(benchmark::State& state) {
  // Warms the cache here too, so this benchmark also holds when run alone.
  time_sha256sum();
  for (auto _ : state) {
    state.SetIterationTime(time_sha256sum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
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
    // Only Kelo's share becomes the iteration time; the baseline shows up in the counters.
    state.SetIterationTime(kelo);
  }
  state.counters["kelo_s"] = kelo_total / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = baseline_total / static_cast<double>(state.iterations());
  // A ratio of sums, not a mean of per-run ratios: totals of 1.0 s and 1.25 s give 0.8.
  state.counters["ratio"] = kelo_total / baseline_total;
}

}  // namespace

// UseManualTime makes the library report the values passed to SetIterationTime, which leaves
// fixture and warm-up work out.
BENCHMARK(BM_Sha256FileHex)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256sumBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RatioToSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
