// The command surface's own cost per call, in process:
// - BM_CheckAndDispatchEventLoop: the permission check and the dispatch of a trivial event-loop
//   command (decoding, body, answer text) through checked_invoke;
// - BM_CheckRefused: a call the check refuses;
// - BM_CheckAndDispatchRuntime: a trivial runtime command, answered from a runtime thread;
// - BM_ParseShellMessage: the baseline, the shell's own parse of the page's message text, which
//   every call pays before the check; BM_EventLoopRatio alternates it with the event-loop call and
//   reports the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "commands/checked_invoke.h"
#include "manifest/permissions.h"

namespace {
using namespace kelo;
using namespace kelo::commands;

// Names the same command that BM_EventLoopRatio dispatches, so both halves of the ratio concern
// one and the same call.
const std::string kMessage = R"({"cmd":"stop_mic_meter","args":{}})";

struct Surface {
  std::shared_ptr<util::Runtime> runtime = std::make_shared<util::Runtime>();
  core::AppHandle app{runtime};
  manifest::PermissionModel permissions = manifest::build_permission_model();
  CommandTable table;
  Surface() {
    // The handlers do almost nothing, so what is measured is the path around them. This one's
    // answer arrives as the text "null", which the benchmark checks.
    table.bind("stop_mic_meter", [](CommandCall&) { return CommandResult(Answer::null()); });
    table.bind("get_engine_health", [](CommandCall&) {
      return CommandResult(Answer::of(
          {{"engine", "whisper"}, {"running", false}, {"provider", nullptr}, {"port", nullptr}}));
    });
    table.bind("get_settings", [](CommandCall&) { return CommandResult(Answer::null()); });
  }
  // Suits only commands answered before checked_invoke returns: the callback writes into the
  // caller's string, and nothing here waits for it. BM_CheckAndDispatchRuntime therefore makes its
  // own call.
  void call(const char* command, std::string& answer, const char* window = "main") {
    // Built anew for each call because it is moved into checked_invoke; that cost is part of the
    // figure.
    platform::PageInvocation invocation{window, std::string(manifest::kAppOrigin), command,
                                        nlohmann::json::object(), false};
    checked_invoke(permissions, table, app, std::move(invocation),
                   [&answer](bool, std::string text) { answer = std::move(text); });
  }
};

Surface& surface() {
  // Shared by the benchmarks, so the permission model and the command table are built once.
  static Surface instance;
  return instance;
}

void BM_ParseShellMessage(benchmark::State& state) {
  for (auto _ : state) {
    // The false turns exceptions off: malformed text would give a discarded value instead of a
    // throw.
    auto message = nlohmann::json::parse(kMessage, nullptr, false);
    benchmark::DoNotOptimize(message);
  }
}

void BM_CheckAndDispatchEventLoop(benchmark::State& state) {
  std::string answer;
  for (auto _ : state) {
    surface().call("stop_mic_meter", answer);
    benchmark::DoNotOptimize(answer);
  }
  // Checked after the loop, so the comparison adds nothing to the timing; it sees the last answer
  // only.
  if (answer != "null") state.SkipWithError("wrong answer");
}

// Answers with a four-field object instead of null; the difference from
// BM_CheckAndDispatchEventLoop is mostly the cost of building and writing that object.
void BM_CheckAndDispatchOrderedResult(benchmark::State& state) {
  std::string answer;
  for (auto _ : state) {
    surface().call("get_engine_health", answer);
    benchmark::DoNotOptimize(answer);
  }
}

void BM_CheckRefused(benchmark::State& state) {
  std::string answer;
  for (auto _ : state) {
    surface().call("hide_overlay_window", answer);
    benchmark::DoNotOptimize(answer);
  }
  // The exact text is compared, so that another kind of error is not mistaken for a refusal.
  if (answer != "Command hide_overlay_window not allowed by ACL")
    state.SkipWithError("wrong answer");
}

void BM_CheckAndDispatchRuntime(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  // Shared with the thread that answers, so it is read and written only under the mutex.
  int answered = 0;
  Surface& s = surface();
  for (auto _ : state) {
    platform::PageInvocation invocation{"main", std::string(manifest::kAppOrigin), "get_settings",
                                        nlohmann::json::object(), false};
    checked_invoke(s.permissions, s.table, s.app, std::move(invocation), [&](bool, std::string) {
      {
        // The inner block releases the lock before the notify, so the woken thread does not run
        // straight into a held mutex.
        std::lock_guard lock(mutex);
        ++answered;
      }
      cv.notify_one();
    });
    std::unique_lock lock(mutex);
    // The count, not the notification, decides: an answer that came before this wait is still
    // seen, and a spurious wake-up goes back to waiting.
    cv.wait(lock, [&] { return answered > 0; });
    // Reset while the lock is still held and before the next call, so there is one call in flight
    // at a time.
    answered = 0;
  }
}

double seconds_of(int rounds, const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Alternating blocks of both, so drift of the machine hits both alike.
void BM_EventLoopRatio(benchmark::State& state) {
  // Long blocks make the two clock reads around each one negligible. With 20 iterations, each side
  // runs 200,000 times.
  constexpr int kRounds = 10000;
  std::string answer;
  double kelo_total = 0, baseline_total = 0;
  for (auto _ : state) {
    // Both sides go through the same std::function wrapper, so its overhead falls on each call
    // alike.
    const double kelo = seconds_of(kRounds, [&] { surface().call("stop_mic_meter", answer); });
    const double baseline = seconds_of(kRounds, [&] {
      auto message = nlohmann::json::parse(kMessage, nullptr, false);
      benchmark::DoNotOptimize(message);
    });
    kelo_total += kelo;
    baseline_total += baseline;
    // Reports the time of one dispatch; the baseline block appears only in the counters.
    state.SetIterationTime(kelo / kRounds);
  }
  const double n = static_cast<double>(state.iterations()) * kRounds;
  // Seconds per call turned into nanoseconds: a total of 0.2 s over 200,000 calls gives 1000 ns.
  state.counters["check_dispatch_ns"] = kelo_total / n * 1e9;
  state.counters["parse_message_ns"] = baseline_total / n * 1e9;
  // Taken from the totals, not averaged over blocks; a value of 0.5 means the check and dispatch
  // cost half as much as the parse.
  state.counters["ratio"] = kelo_total / baseline_total;
}

}  // namespace

BENCHMARK(BM_ParseShellMessage);
BENCHMARK(BM_CheckAndDispatchEventLoop);
BENCHMARK(BM_CheckAndDispatchOrderedResult);
BENCHMARK(BM_CheckRefused);
BENCHMARK(BM_CheckAndDispatchRuntime);
// The count is fixed because the reported time is that of a single call: left to itself, the
// library would see tiny iterations and run very many of them, each really 20,000 calls long.
BENCHMARK(BM_EventLoopRatio)->UseManualTime()->Iterations(20);
BENCHMARK_MAIN();
