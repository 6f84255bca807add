// Quitting the real kelo program through its tray, as a desktop panel does it: the test owns a
// private session bus and the StatusNotifierWatcher on it, Kelo's tray item registers there, and
// the test opens the item's menu and clicks "Quit" over com.canonical.dbusmenu. Kelo must end with
// exit code 0, leave no process of its own behind, and stop a running Parakeet server itself
// before it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/child_helpers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/kelo_env.h"
#include "support/status_notifier_host.h"
#include "support/temp_dir.h"
#include "support/tiny_parakeet_model.h"

using namespace std::chrono_literals;
using kelo::testing::ChildOptions;
using kelo::testing::ChildProcess;
using kelo::testing::eventually;
using kelo::testing::kelo_log_file;
using kelo::testing::PrivateSessionBus;
using kelo::testing::StatusNotifierHost;
using kelo::testing::TempDir;
using kelo::testing::TrayItem;
using kelo::testing::TrayMenuEntry;
namespace fs = std::filesystem;

namespace {

kelo::testing::ChildEnv private_env(const TempDir& dir, const PrivateSessionBus& bus) {
  auto env = kelo::testing::private_kelo_env(dir.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  return env;
}

bool log_has(const TempDir& dir, const std::string& text) {
  return kelo::testing::read_file(kelo_log_file(dir.path())).find(text) != std::string::npos;
}

pid_t parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stoi(line.substr(5)));
  }
  return 0;
}

// Every process below `root` (children, their children, ...).
std::set<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    if (const pid_t parent = parent_of(pid); parent != 0) parents[pid] = parent;
  }
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (found.count(parent) != 0 && found.insert(pid).second) grew = true;
    }
  }
  found.erase(root);
  return found;
}

// Gone for good: not running and not waiting to be reaped. Orphans come to this process (a
// subreaper), so they are reaped here.
bool gone(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
  return !fs::exists("/proc/" + std::to_string(pid));
}

std::vector<std::string> labels_of(const TrayMenuEntry& entry) {
  std::vector<std::string> labels;
  if (!entry.label.empty()) labels.push_back(entry.label);
  for (const auto& child : entry.children) {
    for (auto& label : labels_of(child)) labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace

class KeloTrayQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
    kelo::testing::become_subreaper();
    bus_ = std::make_unique<PrivateSessionBus>();
    host_ = std::make_unique<StatusNotifierHost>(bus_->address());
  }

  // The one tray item of a started Kelo, once start-up is done.
  std::optional<TrayItem> started_tray_item(const TempDir& dir) {
    std::optional<TrayItem> item;
    const bool up = eventually(
        [&] {
          auto items = host_->items();
          if (!items.empty()) item = items.front();
          return item && log_has(dir, "Keyboard hook installed; the hotkey is ready");
        },
        60s);
    EXPECT_TRUE(up) << (item ? "the tray item registered, but the hotkey never became ready\n"
                             : "no tray item registered\n")
                    << kelo::testing::read_file(kelo_log_file(dir.path()));
    return up ? item : std::nullopt;
  }

  void click_quit(const TrayItem& item) {
    std::string error;
    ASSERT_TRUE(host_->click(item, "Quit", error)) << error;
  }

  TempDir dir_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<StatusNotifierHost> host_;
};

TEST_F(KeloTrayQuit, QuitFromTheTrayMenuEndsWithCodeZeroAndLeavesNoProcess) {
  ChildProcess kelo({KELO_BINARY, "--minimized"}, ChildOptions{private_env(dir_, *bus_)});
  auto item = started_tray_item(dir_);
  ASSERT_TRUE(item);

  std::string error;
  auto menu = host_->menu(*item, error);
  ASSERT_TRUE(menu) << error;
  EXPECT_EQ(labels_of(*menu),
            (std::vector<std::string>{"Open settings", "Recognition mode", "Cloud AI",
                                      "Local AI (Whisper / Parakeet)", "Quit"}));

  const std::set<pid_t> left_behind = descendants_of(kelo.pid());
  EXPECT_FALSE(left_behind.empty()) << "the web view's processes run below Kelo";
  click_quit(*item);
  auto code = kelo.wait_for(20s);
  ASSERT_TRUE(code.has_value()) << "Kelo did not end after the tray's Quit";
  EXPECT_EQ(*code, 0);
  for (pid_t pid : left_behind) {
    EXPECT_TRUE(eventually([&] { return gone(pid); }, 10s)) << "process " << pid << " is left";
  }
}

// The server is Kelo's child: stopped by Kelo, it is reaped before Kelo ends; only if Kelo ended
// first would it outlive Kelo and come to this process (the subreaper). Both ends of the exit are
// covered: all jobs done (the state is torn down on return), and a job still running (the process
// ends at once, abandoning it, with nothing torn down).
TEST_F(KeloTrayQuit, QuitFromTheTrayStopsARunningParakeetServerBeforeKeloEnds) {
  const struct {
    bool held_job;
    bool own_server;  // Kelo's own server program with the tiny model, else the fake
  } runs[] = {{false, false}, {true, false}, {false, true}};
  for (const auto [held_job, own_server] : runs) {
    SCOPED_TRACE(held_job ? "with a job still running" : "with all jobs done");
    SCOPED_TRACE(own_server ? "Kelo's own server" : "the fake server");
    TempDir dir;
    const fs::path engine = dir / "engine";
    const fs::path models = engine / "models" / "parakeet-v3";
    fs::create_directories(engine / "binaries");
    fs::create_directories(models);
    const fs::path program = engine / "binaries" / "sherpa-onnx-offline-websocket-server";
    if (own_server) {
      fs::create_symlink(KELO_SHERPA_SERVER, program);
      kelo::testing::write_tiny_parakeet_model(models);
    } else {
      fs::copy_file(fs::path(KELO_TEST_SUPPORT_DIR) / "kelo_fake_parakeet_server", program);
      for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
        std::ofstream(models / name) << "tiny " << name << "\n";
      }
    }
    auto env = private_env(dir, *bus_);
    env["KELO_TEST_PARAKEET_DIR"] = engine.string();
    env["KELO_TEST_HELD_JOB"] = held_job ? "1" : "0";

    ChildProcess kelo({KELO_PARAKEET_PROBE, "--minimized"}, ChildOptions{env});
    auto item = started_tray_item(dir);
    ASSERT_TRUE(item);
    ASSERT_TRUE(eventually([&] { return fs::exists(engine / "server.pid"); }, 60s))
        << kelo::testing::read_file(kelo_log_file(dir.path()));
    const pid_t server =
        static_cast<pid_t>(std::stoi(kelo::testing::read_file(engine / "server.pid")));
    ASSERT_EQ(parent_of(server), kelo.pid()) << "the server runs as Kelo's child";

    click_quit(*item);
    auto code = kelo.wait_for(20s);
    ASSERT_TRUE(code.has_value()) << "Kelo did not end after the tray's Quit";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(server)))
        << "the Parakeet server outlived Kelo";
    EXPECT_TRUE(eventually([&] { return gone(server); }, 10s));
    host_->forget_items();
  }
}
