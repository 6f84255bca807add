// What the two recording-session latency benchmarks share: Kelo's desktop wiring as start-up makes
// it (the X11 keyboard hook with the session's entry points, the keyboard simulator, the session
// state) on a private Xvfb, a sender of the Alt+V hotkey through XTest, and a reader of the
// product's own log lines that stamps each one when it is written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/app_handle.h"
#include "diagnostics/logger.h"
#include "dictation/hotkey/keyboard_hook.h"
#include "dictation/session/session_entry.h"
#include "dictation/session/session_state.h"
#include "dictation/session/warm_up.h"
#include "dictation/typing/chord_sender.h"
#include "dictation/typing/keyboard_simulator.h"
#include "platform/desktop_focus.h"
#include "platform/injection_ledger.h"
#include "platform/keyboard_hook.h"
#include "platform/keyboard_output.h"
#include "settings/settings.h"
#include "support/private_x_server.h"
#include "support/temp_dir.h"
#include "support/text_target_process.h"
#include "util/runtime.h"

namespace kelo::bench {

using namespace std::chrono_literals;

// Private XDG folders under `home` for everything this process reads or writes, and the log there.
inline void use_private_home(const testing::TempDir& home) {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    std::filesystem::create_directories(home / name);
    ::setenv(name, (home / name).c_str(), 1);
  }
  diagnostics::init_logger(home / "logs");
}

// The desktop a session benchmark runs on: the test sound server, private folders and log under
// `home`, a private X server and a text window holding the focus. `problem` names what did not
// come up (empty when all did).
struct SessionBenchDesk {
  testing::TempDir home;
  std::optional<testing::PrivateXServer> x;
  std::string display;
  std::optional<testing::TextTargetProcess> target;
  std::string problem;

  // On `on_display` when given (a desktop the benchmark already runs), else on an X server of its
  // own.
  explicit SessionBenchDesk(const std::string& on_display = {}) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
      problem = "needs the test sound server: run it under scripts/bench-env.sh";
      return;
    }
    use_private_home(home);
    if (on_display.empty()) {
      x.emplace();
      display = x->display();
    } else {
      display = on_display;
    }
    if (display.empty()) {
      problem = "Xvfb did not come up";
      return;
    }
    target.emplace(display, (home / "target.log").string());
    if (!wait_until([&] { return target->focus_ins() > 0; }, 60s)) {
      problem = "the text window never got the focus";
    }
  }
};

// Times of one kind of event, in the order they came.
class Marks {
 public:
  void mark() { mark_at(Clock::now()); }
  void mark_at(Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(at);
    }
    changed_.notify_all();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  // The n-th mark (1-based), waiting for it up to `limit`.
  std::optional<Clock::time_point> wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// The process logger writes each line to standard error at once (before the file writer gets
// it); standard error goes to a pipe while this lives, and a reader thread stamps every line on
// arrival. Nothing in the product changes.
class LogLineClock {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  LogLineClock() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { run(); });
  }
  ~LogLineClock() {
    if (saved_stderr_ < 0) return;
    ::dup2(saved_stderr_, STDERR_FILENO);  // the last writer end closes: the reader sees EOF
    ::close(saved_stderr_);
    reader_.join();
    ::close(read_fd_);
  }
  LogLineClock(const LogLineClock&) = delete;
  LogLineClock& operator=(const LogLineClock&) = delete;

  bool ok() const { return saved_stderr_ >= 0; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The time of the first line from index `from` on that holds `needle`, waiting up to `limit`.
  std::optional<Clock::time_point> wait_for(const std::string& needle, std::size_t from,
                                            std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.find(needle) != std::string::npos) {
          found = lines_[i].at;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The lines from index `from` on.
  std::string text_from(std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = from; i < lines_.size(); ++i) out += lines_[i].text + "\n";
    return out;
  }
  // The last `n` lines, for a report when a round fails.
  std::string tail(std::size_t n) const {
    const std::size_t size = this->size();
    return text_from(size > n ? size - n : 0);
  }

 private:
  void run() {
    std::string pending;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      const auto at = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      {
        std::lock_guard lock(mutex_);
        for (auto end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
          lines_.push_back({at, pending.substr(start, end - start)});
          start = end + 1;
        }
      }
      pending.erase(0, start);
      changed_.notify_all();
    }
  }

  int saved_stderr_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

// What start-up builds for the hotkey and typing (see app/setup.cpp), on the given display: the
// hook with the injection ledger, the keyboard simulator as typing and chord sender, the session
// state, the cancel and user-input callbacks, and the hook started with the session's entry
// points. Each hotkey report is stamped before it goes to the session, each paste chord around it.
class DictationDesktop {
 public:
  explicit DictationDesktop(const std::string& display)
      : app(std::make_shared<util::Runtime>()),
        state(std::make_shared<dictation::SessionState>(false)) {
    auto ledger = std::make_shared<platform::InjectionLedger>();
    app.manage<platform::InjectionLedger>(ledger);
    hook = std::make_shared<dictation::KeyboardHook>(
        platform::create_keyboard_hook_backend({display, ledger}));
    app.manage<dictation::KeyboardHook>(hook);
    auto simulator = std::make_shared<dictation::KeyboardSimulator>(
        platform::create_keyboard_output({display, ledger}),
        platform::create_desktop_focus(display),
        [weak = std::weak_ptr<dictation::KeyboardHook>(hook)](platform::VirtualKey key) {
          const auto alive = weak.lock();
          return alive && dictation::physically_held(*alive, key);
        });
    app.manage<dictation::KeyboardSimulator>(simulator);
    app.manage<dictation::ChordSender>(std::make_shared<StampedChords>(simulator, *this));
    app.manage<dictation::SessionState>(state);
  }
  ~DictationDesktop() { (void)app.runtime().shut_down(20s); }
  DictationDesktop(const DictationDesktop&) = delete;
  DictationDesktop& operator=(const DictationDesktop&) = delete;

  // Registers the callbacks and starts the hook (Alt+V, the default hotkey), then the dictation
  // warm-up for `settings`, as start-up does.
  util::Status start(const settings::Settings& settings = settings::default_settings()) {
    const dictation::SessionEntryPoints session = dictation::session_entry_points();
    if (auto set = dictation::set_hotkey(*hook, "Alt+V"); !set) return set;
    if (auto registered = dictation::register_cancel_callback(
            *hook, [this, escape = session.escape_pressed] { escape(app); });
        !registered) {
      return registered;
    }
    if (auto registered = dictation::register_user_input_callback(
            *hook, [this] { dictation::on_physical_user_input(app); });
        !registered) {
      return registered;
    }
    auto started =
        dictation::start_keyboard_hook(*hook, [this, hotkey = session.hotkey_event](bool pressed) {
          (pressed ? hook_pressed : hook_released).mark();
          hotkey(app, pressed);
        });
    if (started) dictation::start_dictation_warm_up(app, settings);
    return started;
  }

  // True once no session records, the recorder slot is empty and its owner thread has ended.
  bool session_idle() {
    if (state->is_recording.load()) return false;
    if (auto slot = state->recorder.lock(); slot.was_poisoned() || !slot->idle()) return false;
    return !thread_running("kelo-audio-rec");
  }

  core::AppHandle app;
  std::shared_ptr<dictation::SessionState> state;
  std::shared_ptr<dictation::KeyboardHook> hook;
  Marks hook_pressed, hook_released;
  Marks paste_chord_in, paste_chord_out;  // around each paste chord

 private:
  // The simulator's chords, the paste chord stamped on its way in and out.
  class StampedChords final : public dictation::ChordSender {
   public:
    StampedChords(std::shared_ptr<dictation::KeyboardSimulator> simulator, DictationDesktop& desk)
        : simulator_(std::move(simulator)), desk_(desk) {}
    void send_copy_chord() override { simulator_->send_copy_chord(); }
    bool send_paste_chord() override {
      desk_.paste_chord_in.mark();
      const bool sent = simulator_->send_paste_chord();
      desk_.paste_chord_out.mark();
      return sent;
    }

   private:
    std::shared_ptr<dictation::KeyboardSimulator> simulator_;
    DictationDesktop& desk_;
  };

  static bool thread_running(const std::string& prefix) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const int fd = ::open((task.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char name[32] = {};
      (void)!::read(fd, name, sizeof name - 1);
      ::close(fd);
      if (std::string(name).rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

}  // namespace kelo::bench
