// Quit, then launch again: from the quit of a running Kelo to the settings window of a new Kelo
// mapped on the X server (viewable), with the real kelo program and private XDG folders. The
// running Kelo is caught with a start-up job that cannot finish (its Whisper pre-warm held on a
// latch in the model check, as kelo_launch_test does): the case in which a relaunch once handed
// over to the instance that was leaving and no window came. The quit is SIGTERM, the same exit
// request the tray's Quit makes. The first launch goes out right after the quit; one that hands
// over to the leaving Kelo and ends at once is followed by another, as a user clicking the icon
// again would.
//
// Baseline, in the same run and interleaved round by round: a launch with no Kelo running (same
// settings and latch), to its window mapped.
//
// Counters (ms): relaunch_median (quit to the new window), launch_median (the launch that showed
// the window, from its own start), baseline_median, median_ratio (relaunch / baseline),
// old_exit_median (quit to the old Kelo's end, read at 10 ms steps), handovers (launches that
// ended at once, per round). KELO_BENCH_ROUNDS sets the number of rounds (default 5).
//
// Run it on the test desktop (Xvfb with openbox):
//   cmake --build build --target bench_relaunch
//   scripts/bench-env.sh build/bench/bench_relaunch
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/kelo_env.h"
#include "support/temp_dir.h"
#include "support/x11_query.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelo::bench::Clock;
using kelo::bench::ms_between;
using kelo::bench::wait_until;
using kelo::testing::ChildOptions;
using kelo::testing::ChildProcess;
using kelo::testing::eventually;
using kelo::testing::TempDir;
using kelo::testing::XQuery;

double median(const std::vector<double>& values) { return kelo::bench::percentile(values, 0.5); }

// Private folders for one Kelo, local Whisper selected with its pre-warm held on the latch.
kelo::testing::ChildEnv latched_env(const TempDir& dir) {
  return kelo::testing::latched_whisper_prewarm_env(dir.path(), KELO_OPEN_LATCH_PRELOAD);
}

bool viewable_main(XQuery& x, pid_t pid) {
  auto window = x.find_window(pid, "main");
  return window && x.viewable(*window);
}

// A launch with no Kelo running, to its window mapped; nothing when it did not come.
std::optional<double> baseline_launch(XQuery& x) {
  TempDir dir;
  const auto env = latched_env(dir);
  const auto launched = Clock::now();
  ChildProcess kelo({KELO_BINARY}, ChildOptions{env});
  if (!wait_until([&] { return viewable_main(x, kelo.pid()); }, 30s)) return std::nullopt;
  const double took = ms_between(launched, Clock::now());
  kelo::testing::write_file(dir / "latch" / "release", "");
  return took;
}

struct Relaunch {
  double quit_to_window = 0;
  double launch_to_window = 0;
  double old_exit = 0;
  int handovers = 0;
};

// A started Kelo with its pre-warm on the latch, quit, then launches until one shows its window.
std::optional<Relaunch> relaunch_round(XQuery& x, std::string& problem) {
  TempDir dir;
  const auto env = latched_env(dir);
  const fs::path log = kelo::testing::kelo_log_file(dir.path());
  ChildProcess first({KELO_BINARY, "--minimized"}, ChildOptions{env});
  const bool started = eventually(
      [&] {
        const std::string text = kelo::testing::read_file(log);
        return fs::exists(dir / "latch" / "entered") &&
               text.find("Keyboard hook installed") != std::string::npos &&
               text.find("Page loaded in window main") != std::string::npos &&
               text.find("Page loaded in window overlay") != std::string::npos;
      },
      60s);
  if (!started) {
    problem = "the first Kelo did not start with its pre-warm on the latch";
    return std::nullopt;
  }

  Relaunch result;
  const auto quit = Clock::now();
  ::kill(first.pid(), SIGTERM);
  std::optional<Clock::time_point> old_ended;
  std::unique_ptr<ChildProcess> second;
  Clock::time_point launched;
  while (!second && Clock::now() - quit < 30s) {
    launched = Clock::now();
    auto launch =
        std::make_unique<ChildProcess>(std::vector<std::string>{KELO_BINARY}, ChildOptions{env});
    std::optional<int> ended;
    wait_until(
        [&] {
          if (!old_ended && first.wait_for(0ms)) old_ended = Clock::now();
          ended = launch->wait_for(0ms);
          return ended || viewable_main(x, launch->pid());
        },
        30s);
    if (ended && *ended != 0) {
      problem = "a relaunch ended with exit code " + std::to_string(*ended);
      return std::nullopt;
    }
    if (ended) {
      ++result.handovers;
    } else if (viewable_main(x, launch->pid())) {
      second = std::move(launch);
    }
  }
  const auto shown = Clock::now();
  if (!second) {
    problem = "no relaunch showed its window within 30 s of the quit";
    return std::nullopt;
  }
  if (!old_ended && first.wait_for(10s)) old_ended = Clock::now();
  result.quit_to_window = ms_between(quit, shown);
  result.launch_to_window = ms_between(launched, shown);
  result.old_exit = old_ended ? ms_between(quit, *old_ended) : 0;
  kelo::testing::write_file(dir / "latch" / "release", "");
  return result;
}

void BM_QuitThenRelaunchToWindow(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X server: run it through scripts/bench-env.sh");
    return;
  }
  if (!fs::exists(fs::path(KELO_BINARIES_DIR) / "whisper-server")) {
    state.SkipWithError(
        "binaries/whisper-server is missing (scripts/setup.sh builds it); without "
        "it the pre-warm is no job to hold");
    return;
  }
  XQuery x;
  if (!x.ok()) {
    state.SkipWithError("cannot open the X display");
    return;
  }
  const int rounds = kelo::bench::count_from_env("KELO_BENCH_ROUNDS", 5);
  std::vector<double> relaunch_ms, launch_ms, baseline_ms, old_exit_ms;
  int handovers = 0;
  std::string problem;
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      auto relaunch = relaunch_round(x, problem);
      if (!relaunch) break;
      relaunch_ms.push_back(relaunch->quit_to_window);
      launch_ms.push_back(relaunch->launch_to_window);
      old_exit_ms.push_back(relaunch->old_exit);
      handovers += relaunch->handovers;
      auto baseline = baseline_launch(x);
      if (!baseline) {
        problem = "a launch with no Kelo running showed no window within 30 s";
        break;
      }
      baseline_ms.push_back(*baseline);
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["rounds"] = static_cast<double>(relaunch_ms.size());
  state.counters["relaunch_median_ms"] = median(relaunch_ms);
  state.counters["launch_median_ms"] = median(launch_ms);
  state.counters["baseline_median_ms"] = median(baseline_ms);
  state.counters["median_ratio"] = median(relaunch_ms) / median(baseline_ms);
  state.counters["old_exit_median_ms"] = median(old_exit_ms);
  state.counters["handovers"] = static_cast<double>(handovers) / relaunch_ms.size();
}
BENCHMARK(BM_QuitThenRelaunchToWindow)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
