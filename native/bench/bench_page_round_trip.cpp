// Page-to-answer round trip in the real shell (GTK + WebKitGTK, needs an X display): a page calls a
// command 1,001 times in a row, each call awaiting the answer of the one before, so the time
// between two consecutive arrivals on the native side is one whole round trip (page -> check ->
// dispatcher -> body -> answer -> page -> next call). Reported: the median of the 1,000 intervals
// for an event-loop command (trivial body), for a runtime command (trivial body, answered from a
// runtime thread), for a call the check refuses (its promise rejects), and for the baseline: a
// call the bench's own handler answers "null" at once, the same IPC path without the check and
// the dispatcher; "ratio" is event-loop / baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "commands/checked_invoke.h"
#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/page_bridge.h"
#include "platform/shell.h"
#include "support/brotli_pack.h"

namespace {
using namespace kelo;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1001;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script src="/bench.js"></script></body></html>)";

std::string bench_script() {
  return R"JS((async () => {
  const k = window.kelo;
  const names = ['__bench_raw', 'get_engine_health', 'get_settings', 'check_for_update'];
  for (const name of names.concat(names)) {
    await k.invoke('__bench_begin', {name});
    for (let i = 0; i < )JS" +
         std::to_string(kCalls) + R"JS(; ++i) {
      try { await k.invoke(name, {}); } catch (e) {}
    }
  }
  await k.invoke('__bench_done');
})();)JS";
}

double median_us(std::vector<Clock::time_point> arrivals) {
  std::vector<double> intervals;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    intervals.push_back(
        std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  if (intervals.empty()) return 0;
  std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
  return intervals[intervals.size() / 2];
}

void BM_PageRoundTrip(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display");
    for (auto _ : state) {
    }
    return;
  }
  const std::string bridge(manifest::kPageBridgeScript);
  std::vector<std::string> storage = {kelo::testing::brotli_pack(kPage),
                                      kelo::testing::brotli_pack(bench_script())};
  manifest::AppContext context = manifest::build_app_context(manifest::PageTable{});
  context.pages.files = {{"/index.html", storage[0]}, {"/bench.js", storage[1]}};
  context.pages.global_script_hashes = {manifest::script_hash_source(bridge)};

  auto runtime = std::make_shared<util::Runtime>();
  core::AppHandle app(runtime);
  commands::CommandTable table;
  table.bind("get_engine_health", [](commands::CommandCall&) {
    return commands::CommandResult(commands::Answer::of(
        {{"engine", "whisper"}, {"running", false}, {"provider", nullptr}, {"port", nullptr}}));
  });
  table.bind("get_settings", [](commands::CommandCall&) {
    return commands::CommandResult(commands::Answer::null());
  });

  // Every run of a name after the first replaces the earlier one: the first run warms up.
  std::map<std::string, std::vector<Clock::time_point>> arrivals;
  std::string current;
  platform::DesktopShell* shell_ptr = nullptr;
  auto checked = commands::checked_invoke_handler(context.permissions, table, app);
  platform::ShellOptions options;
  options.page_scripts = {bridge};
  options.pages = [&context](std::string_view path) {
    return manifest::serve_page(context.pages, context.content_security_policy, path);
  };
  options.invoke = [&](platform::PageInvocation invocation, platform::InvokeReply reply) {
    if (invocation.command == "__bench_begin") {
      current = invocation.args.value("name", "");
      arrivals[current].clear();
      reply(true, "null");
    } else if (invocation.command == "__bench_done") {
      reply(true, "null");
      shell_ptr->request_exit(0);
    } else if (invocation.command == "__bench_raw") {
      arrivals[current].push_back(Clock::now());
      reply(true, "null");
    } else {
      arrivals[current].push_back(Clock::now());
      checked(std::move(invocation), std::move(reply));
    }
  };

  int argc = 1;
  char name[] = "bench_page_round_trip";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto shell = platform::create_desktop_shell(platform::RawArgs{&argc, &argv}, std::move(options));
  if (!shell) {
    state.SkipWithError(shell.error().c_str());
    for (auto _ : state) {
    }
    return;
  }
  shell_ptr = shell->get();
  auto spec = context.windows.front();
  if (!(*shell)->create_window(spec)) {
    state.SkipWithError("no window");
    for (auto _ : state) {
    }
    return;
  }

  for (auto _ : state) {
    auto timeout = runtime->schedule_after(std::chrono::seconds(120),
                                           [shell_ptr] { shell_ptr->request_exit(99); });
    const int code = (*shell)->run([] {});
    timeout.cancel();
    if (code != 0) {
      state.SkipWithError("the page did not finish");
      break;
    }
    const double event_loop = median_us(arrivals["get_engine_health"]);
    const double runtime_command = median_us(arrivals["get_settings"]);
    const double refused = median_us(arrivals["check_for_update"]);
    const double baseline = median_us(arrivals["__bench_raw"]);
    state.SetIterationTime(event_loop / 1e6);
    state.counters["event_loop_median_us"] = event_loop;
    state.counters["runtime_median_us"] = runtime_command;
    state.counters["refused_median_us"] = refused;
    state.counters["baseline_median_us"] = baseline;
    state.counters["ratio"] = event_loop / baseline;
    state.counters["calls"] = static_cast<double>(arrivals["get_engine_health"].size());
  }
}

}  // namespace

BENCHMARK(BM_PageRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);
BENCHMARK_MAIN();
