// Drives kelo_text_target (a GTK window with a text entry) on a test X server: waits for the focus,
// follows the entry's length, reads the whole text back and empties it.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelo::testing {

struct TextTargetOptions {
  bool keys = false;     // the window also logs every key event it gets ("key press Alt_L")
  std::string text;      // what the entry holds at the start, the cursor after it
  unsigned slow_ms = 0;  // the window takes this long over every key press
  bool no_ping = false;  // the window does not answer pings (_NET_WM_PING)
};

class TextTargetProcess {
 public:
  TextTargetProcess(const std::string& display, const std::string& log_path,
                    const std::string& title = "kelo-text-target", bool keys = false)
      : TextTargetProcess(display, log_path, title, TextTargetOptions{keys, {}, 0, false}) {}
  TextTargetProcess(const std::string& display, const std::string& log_path,
                    const std::string& title, const TextTargetOptions& options)
      : log_path_(log_path) {
    std::vector<std::string> argv{std::string(KELO_TEST_SUPPORT_DIR) + "/kelo_text_target",
                                  "--title", title};
    if (options.keys) argv.push_back("--keys");
    if (!options.text.empty()) argv.insert(argv.end(), {"--text", options.text});
    if (options.slow_ms > 0) argv.insert(argv.end(), {"--slow", std::to_string(options.slow_ms)});
    if (options.no_ping) argv.push_back("--no-ping");
    child_ = std::make_unique<ChildProcess>(
        std::move(argv), ChildOptions{{{"DISPLAY", display},
                                       {"GDK_BACKEND", "x11"},
                                       {"GTK_IM_MODULE", "gtk-im-context-simple"},
                                       {"NO_AT_BRIDGE", "1"}},
                                      log_path,
                                      false});
  }

  pid_t pid() const { return child_->pid(); }
  std::string output() const { return read_file(log_path_); }

  // How often the window has been told it has the focus, and lost it.
  std::size_t focus_ins() const { return count("focus-in\n"); }
  std::size_t focus_outs() const { return count("focus-out\n"); }

  // The entry's length in characters after its last change, and when that change happened
  // (CLOCK_MONOTONIC, as steady_clock counts).
  std::pair<long, std::chrono::steady_clock::time_point> last_change() const {
    const std::string text = output();
    const auto at = text.rfind("\nlen ");
    if (at == std::string::npos) return {0, {}};
    long length = 0;
    long long ns = 0;
    std::sscanf(text.c_str() + at + 1, "len %ld %lld", &length, &ns);
    return {length, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns))};
  }

  // The whole text of the entry, as the window reports it.
  std::optional<std::string> text(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Lines start after a line feed (the first line is always "focus-in").
    const std::size_t before = count("\ntext ");
    kill(child_->pid(), SIGUSR1);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string out = output();
      if (count_in(out, "\ntext ") > before) {
        const auto at = out.rfind("\ntext ") + 1;
        const auto end = out.find('\n', at);
        if (end != std::string::npos) return out.substr(at + 5, end - at - 5);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  void clear() { kill(child_->pid(), SIGUSR2); }

  // The key events the window got (with `keys`), as "press Alt_L", "release v", in order.
  std::vector<std::string> key_events() const {
    std::vector<std::string> events;
    const std::string text = output();
    for (std::size_t at = text.find("\nkey "); at != std::string::npos;
         at = text.find("\nkey ", at + 1)) {
      const auto end = text.find('\n', at + 1);
      if (end == std::string::npos) break;
      events.push_back(text.substr(at + 5, end - at - 5));
    }
    return events;
  }

 private:
  static std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  std::size_t count(const std::string& needle) const { return count_in(output(), needle); }

  std::string log_path_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace kelo::testing
