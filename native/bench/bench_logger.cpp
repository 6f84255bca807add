// log_event's cost to its caller with a writer that keeps up and with one stalled on the disk: the
// two must be of the same order, because a caller never waits for the writer.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "diagnostics/logger.h"

namespace {
namespace fs = std::filesystem;

fs::path bench_dir() {
  auto dir = fs::temp_directory_path() / "kelo-bench-logger";
  fs::create_directories(dir);
  return dir;
}

void BM_LogEventFreeWriter(benchmark::State& state) {
  kelo::diagnostics::LoggerHooks hooks;
  hooks.write_stderr = [](std::string_view) {};
  hooks.append_line = [](const fs::path&, const std::string& line) {
    benchmark::DoNotOptimize(line.data());
  };
  kelo::diagnostics::Logger logger(hooks);
  logger.init(bench_dir());
  for (auto _ : state) {
    logger.log("INFO", "Session", "#session-7", "Recording started on the default microphone");
  }
  state.counters["dropped"] = static_cast<double>(logger.dropped_lines());
}

void BM_LogEventStalledWriter(benchmark::State& state) {
  static std::mutex mutex;
  static std::condition_variable cv;
  static bool release = false;
  kelo::diagnostics::LoggerHooks hooks;
  hooks.write_stderr = [](std::string_view) {};
  hooks.append_line = [](const fs::path&, const std::string&) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [] { return release; });
  };
  {
    std::lock_guard lock(mutex);
    release = false;
  }
  {
    kelo::diagnostics::Logger logger(hooks);
    logger.init(bench_dir());
    for (auto _ : state) {
      logger.log("INFO", "Session", "#session-7", "Recording started on the default microphone");
    }
    state.counters["dropped"] = static_cast<double>(logger.dropped_lines());
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
}

}  // namespace

BENCHMARK(BM_LogEventFreeWriter);
BENCHMARK(BM_LogEventStalledWriter);
BENCHMARK_MAIN();
