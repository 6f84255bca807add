// What the recording-session latency benchmarks share: Kelo's desktop wiring as start-up makes it
// (the X11 keyboard hook with the session's entry points, the keyboard simulator, the session
// state) on a private Xvfb, and the private folders and log of a benchmark's process.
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
#include "stamped_log.h"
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

// What start-up builds for the hotkey and typing (see app/setup.cpp), on the given display: the
// hook with the injection ledger, the keyboard simulator as typing and chord sender, the session
// state, the cancel and user-input callbacks, and the hook started with the session's entry
// points. Each hotkey report is stamped before it goes to the session.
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
    app.manage<dictation::ChordSender>(simulator);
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

 private:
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
