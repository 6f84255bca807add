// A private X display (Xvfb with openbox) and a GTK main loop on a thread of the test process,
// started once and shared by the tests of the process: the clipboard belongs to the display, so
// tests that run in parallel must not share the desktop of ./test.sh. Also runs the X tools
// (xclip, xdotool) and the peer program against that display.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "support/child_process.h"
#include "support/private_x_server.h"
#include "support/temp_dir.h"

namespace kelo::testing {

class GtkTestDesktop {
 public:
  // Null when Xvfb or GTK could not start.
  static GtkTestDesktop* get() {
    static GtkTestDesktop desktop;
    return desktop.ready_ ? &desktop : nullptr;
  }

  const std::string& display() const { return x_.display(); }
  const std::filesystem::path& folder() const { return x_.folder(); }

  static platform::UiPoster poster() {
    return [](std::function<void()> fn) {
      auto* heap = new std::function<void()>(std::move(fn));
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
  }

  ChildOptions child_options(const std::string& log_path = {}) const {
    return ChildOptions{{{"DISPLAY", display()}, {"GDK_BACKEND", "x11"}}, log_path, false};
  }

  // Runs an X tool and answers its standard output, or nothing when it failed.
  std::optional<std::string> output_of(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto path = folder() / ("out-" + std::to_string(++outputs_));
    ChildProcess child(argv, ChildOptions{{{"DISPLAY", display()}}, path.string(), true});
    const auto code = child.wait_for(limit);
    if (!code || *code != 0) return std::nullopt;
    return read_file(path);
  }
  // The CLIPBOARD as another program sees it.
  std::optional<std::string> clipboard_as(const std::string& target) {
    return output_of({"xclip", "-o", "-selection", "clipboard", "-t", target});
  }
  bool run(const std::vector<std::string>& argv) {
    const auto code = x_.run(argv);
    return code && *code == 0;
  }

 private:
  GtkTestDesktop() {
    if (x_.display().empty()) return;
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    loop_ = std::thread([this] {
      const bool ok = gtk_init_check(nullptr, nullptr) != 0;
      {
        std::lock_guard lock(mutex_);
        started_ = true;
        ready_ = ok;
      }
      changed_.notify_all();
      if (ok) gtk_main();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_; });
  }
  ~GtkTestDesktop() {
    if (loop_.joinable()) {
      if (ready_) {
        g_idle_add(
            [](gpointer) -> gboolean {
              gtk_main_quit();
              return G_SOURCE_REMOVE;
            },
            nullptr);
      }
      loop_.join();
    }
  }

  PrivateXServer x_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool ready_ = false;
  int outputs_ = 0;
};

// Polls until `done` holds or the time runs out.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kelo::testing
