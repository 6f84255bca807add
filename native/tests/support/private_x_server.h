// A private X server (Xvfb with openbox for focus) for tests that type or grab keys: the shared
// test display is busy with other tests' windows, which would take the focus or the keys.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelo::testing {

inline bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest = rest.substr(colon + 1);
  }
  return false;
}

class PrivateXServer {
 public:
  // Empty `display()` when Xvfb did not come up.
  PrivateXServer() {
    const auto log = (folder_.path() / "xvfb.log").string();
    xvfb_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"},
        log);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (display_.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string text = read_file(log);
      std::size_t start = 0;
      while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          display_ = ":" + line;
        }
        start = end + 1;
      }
    }
    if (display_.empty()) return;
    openbox_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"},
        ChildOptions{{{"DISPLAY", display_}}, (folder_.path() / "openbox.log").string(), false});
    // A window mapped before the window manager runs is never given the focus: wait until
    // openbox has announced itself on the root window.
    const auto check = (folder_.path() / "wm-check.txt").string();
    const auto wm_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < wm_until) {
      ChildProcess probe({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                         ChildOptions{{{"DISPLAY", display_}}, check, false});
      if (probe.wait_for(std::chrono::seconds(5)) == 0 &&
          read_file(check).find("window id") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateXServer() {
    openbox_.reset();
    xvfb_.reset();
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Runs a program against this display and waits for it.
  std::optional<int> run(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    ChildProcess child(argv, ChildOptions{{{"DISPLAY", display_}}, {}, false});
    return child.wait_for(limit);
  }

 private:
  TempDir folder_;
  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> openbox_;
};

}  // namespace kelo::testing
