// The keyboard hook on a private Xvfb. Latency: from sending a key press through XTest (the X
// server turns it into a key event at once) to the hotkey callback on the hook thread, over 200
// presses of Alt+V, 5 ms apart; the baseline is a bare XInput2 raw-event listener on its own
// connection that sees the same presses, so the ratio is what the hook adds to the X server's own
// delivery. CPU: the hook thread's CPU time over an idle minute (KELO_BENCH_IDLE_SECONDS to change
// it), beside a thread that only sleeps in poll().
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "platform/injection_ledger.h"
#include "support/private_x_server.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kelo::bench::percentile;
using kelo::dictation::KeyboardHook;

constexpr int kPresses = 200;

// Waits for the n-th report of something.
class Marks {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
    }
    changed_.notify_all();
  }
  std::optional<Clock::time_point> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// A plain XInput2 raw listener: the least any client can do to see a key.
class RawListener {
 public:
  RawListener(const std::string& display, unsigned keycode) : keycode_(keycode) {
    display_ = XOpenDisplay(display.c_str());
    int event = 0, error = 0, major = 2, minor = 2;
    XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error);
    XIQueryVersion(display_, &major, &minor);
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XIEventMask events{XIAllMasterDevices, sizeof mask, mask};
    XISelectEvents(display_, DefaultRootWindow(display_), &events, 1);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~RawListener() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  Marks& presses() { return presses_; }

 private:
  void run() {
    const int fd = ConnectionNumber(display_);
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == GenericEvent && event.xcookie.extension == opcode_ &&
            XGetEventData(display_, &event.xcookie)) {
          const auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
          if (static_cast<unsigned>(raw->detail) == keycode_) presses_.mark();
          XFreeEventData(display_, &event.xcookie);
        }
      }
      pollfd pfd{fd, POLLIN, 0};
      poll(&pfd, 1, 20);
    }
  }
  Display* display_ = nullptr;
  int opcode_ = 0;
  unsigned keycode_;
  std::atomic<bool> stop_{false};
  Marks presses_;
  std::thread thread_;
};

void BM_HotkeyPressLatency(benchmark::State& state) {
  kelo::testing::PrivateXServer x;
  if (x.display().empty()) {
    state.SkipWithError("Xvfb did not come up");
    return;
  }
  KeyboardHook hook(kelo::platform::create_keyboard_hook_backend(
      {x.display(), std::make_shared<kelo::platform::InjectionLedger>()}));
  Marks pressed, released;
  const auto started = start_keyboard_hook(hook, [&](bool down) {
    if (down) {
      pressed.mark();
    } else {
      released.mark();
    }
  });
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  Display* sender = XOpenDisplay(x.display().c_str());
  const KeyCode alt = XKeysymToKeycode(sender, XStringToKeysym("Alt_L"));
  const KeyCode v = XKeysymToKeycode(sender, XStringToKeysym("v"));
  RawListener baseline(x.display(), v);

  std::vector<double> hook_us, raw_us;
  std::size_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPresses; ++i) {
      ++n;
      XTestFakeKeyEvent(sender, alt, True, CurrentTime);
      XSync(sender, False);
      const auto sent = Clock::now();
      XTestFakeKeyEvent(sender, v, True, CurrentTime);
      XFlush(sender);
      const auto hook_seen = pressed.wait(n);
      const auto raw_seen = baseline.presses().wait(n);
      XTestFakeKeyEvent(sender, v, False, CurrentTime);
      XTestFakeKeyEvent(sender, alt, False, CurrentTime);
      XFlush(sender);
      if (!hook_seen || !raw_seen || !released.wait(n)) {
        state.SkipWithError(!hook_seen  ? "the hook did not report a press"
                            : !raw_seen ? "the raw listener did not see a press"
                                        : "the hook did not report a release");
        XCloseDisplay(sender);
        return;
      }
      hook_us.push_back(std::chrono::duration<double, std::micro>(*hook_seen - sent).count());
      raw_us.push_back(std::chrono::duration<double, std::micro>(*raw_seen - sent).count());
      std::this_thread::sleep_for(5ms);  // a person's next press is far away
    }
  }
  XCloseDisplay(sender);
  state.counters["presses"] = static_cast<double>(hook_us.size());
  state.counters["hook_median_us"] = percentile(hook_us, 0.5);
  state.counters["hook_p99_us"] = percentile(hook_us, 0.99);
  state.counters["raw_median_us"] = percentile(raw_us, 0.5);
  state.counters["raw_p99_us"] = percentile(raw_us, 0.99);
  state.counters["median_ratio"] = percentile(hook_us, 0.5) / percentile(raw_us, 0.5);
}
BENCHMARK(BM_HotkeyPressLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU time of a thread of this process, by name, from /proc (nanoseconds on the CPU).
std::optional<std::uint64_t> thread_cpu_ns(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string own;
    std::getline(comm, own);
    if (own != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (schedstat >> ns) return ns;
  }
  return std::nullopt;
}

void BM_HookThreadIdleCpu(benchmark::State& state) {
  const char* env = std::getenv("KELO_BENCH_IDLE_SECONDS");
  const auto idle = std::chrono::seconds(env ? std::atoi(env) : 60);
  kelo::testing::PrivateXServer x;
  if (x.display().empty()) {
    state.SkipWithError("Xvfb did not come up");
    return;
  }
  KeyboardHook hook(kelo::platform::create_keyboard_hook_backend(
      {x.display(), std::make_shared<kelo::platform::InjectionLedger>()}));
  const auto started = start_keyboard_hook(hook, [](bool) {});
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  // The baseline: a thread that does nothing but wait in poll() for the same time.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  std::thread sleeper([fd = pipe_fds[0]] {
    pthread_setname_np(pthread_self(), "bench-sleeper");
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, -1);
  });
  std::this_thread::sleep_for(200ms);
  const auto hook_before = thread_cpu_ns("kelo-keyboard-h");
  const auto sleeper_before = thread_cpu_ns("bench-sleeper");
  for (auto _ : state) std::this_thread::sleep_for(idle);
  const auto hook_after = thread_cpu_ns("kelo-keyboard-h");
  const auto sleeper_after = thread_cpu_ns("bench-sleeper");
  (void)!write(pipe_fds[1], "x", 1);
  sleeper.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  if (!hook_before || !hook_after || !sleeper_before || !sleeper_after) {
    state.SkipWithError("thread CPU time not readable");
    return;
  }
  state.counters["idle_s"] = static_cast<double>(idle.count());
  state.counters["hook_cpu_us"] = static_cast<double>(*hook_after - *hook_before) / 1000.0;
  state.counters["sleeper_cpu_us"] = static_cast<double>(*sleeper_after - *sleeper_before) / 1000.0;
  state.counters["hook_cpu_percent"] =
      100.0 * static_cast<double>(*hook_after - *hook_before) /
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count());
}
BENCHMARK(BM_HookThreadIdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
