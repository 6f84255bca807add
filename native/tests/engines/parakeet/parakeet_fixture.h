// A private Kelo for the Parakeet engine tests: its own resource and data folders, tiny model files
// pinned in an injected table, settings held in memory, a session counter, short time limits, and
// the fake sherpa-onnx-like server program installed under the server's name with its flags.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_locks.h"
#include "engines/support/engine_state.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/child_helpers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/parakeet_models.h"
#include "support/temp_dir.h"

namespace kelo::testing {

namespace fs = std::filesystem;

inline fs::path fake_parakeet_server_path() {
  return fs::path(KELO_TEST_SUPPORT_DIR) / "kelo_fake_parakeet_server";
}

// The fake server started directly on a port, for the client tests: `port`, or a free one (picked
// again when another program took it before the fake could bind it).
class FakeParakeetServer {
 public:
  explicit FakeParakeetServer(const std::vector<std::string>& flags, std::uint16_t port = 0) {
    if (port != 0) {
      (void)launch(flags, port);
    } else {
      (void)start_on_free_port([&](std::uint16_t picked) { return launch(flags, picked); });
    }
  }
  ~FakeParakeetServer() { kill(); }
  FakeParakeetServer(const FakeParakeetServer&) = delete;
  FakeParakeetServer& operator=(const FakeParakeetServer&) = delete;

  std::uint16_t port() const { return port_; }
  void kill() {
    if (child_.valid()) {
      (void)child_.kill();
      (void)child_.wait();
      child_ = platform::ChildProcess{};
    }
  }
  platform::ChildProcess& child() { return child_; }

  static std::uint16_t free_port() {
    auto listener = platform::LoopbackListener::bind_any_port();
    return *listener->local_port();
  }

 private:
  // Starts the fake on `port` and waits until it listens there (or holds it, with
  // "--listen-delay"); flags that keep it from listening skip the wait. False when it ended
  // first: it could not bind the port.
  bool launch(std::vector<std::string> flags, std::uint16_t port) {
    kill();
    port_ = port;
    const bool refuses = std::find(flags.begin(), flags.end(), "--refuse") != flags.end();
    platform::ProcessSpec spec;
    spec.program = fake_parakeet_server_path();
    spec.args = std::move(flags);
    spec.args.push_back("--port=" + std::to_string(port_));
    spec.stdout_mode = platform::StdioMode::Null;
    spec.stderr_mode = platform::StdioMode::Pipe;
    auto child = platform::spawn_process(spec);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    if (refuses) return true;
    stderr_ = child_.take_stderr();
    for (std::string line = read_line(*stderr_); !line.empty(); line = read_line(*stderr_)) {
      if (line.find("Listening on") != std::string::npos ||
          line.find("Bound to") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::uint16_t port_ = 0;
  platform::ChildProcess child_;
  std::optional<platform::PipeReader> stderr_;
};

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ParakeetEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_log_folder();
    resource = dir / "resources";
    local = dir / "data";
    model_folder = local / "models" / "parakeet-v3";
    record = dir / "record.txt";
    launches = dir / "launches.txt";
    fs::create_directories(resource / "binaries");
    fs::create_directories(model_folder);
    runtime = std::make_shared<util::Runtime>();
    handle = std::make_unique<core::AppHandle>(runtime);
    state = std::make_shared<engines::EngineState>();
    state->current_session_generation = [this] { return generation.load(); };
    handle->manage(state);
    settings = kelo::testing::local_parakeet_settings();
    settings.model_name = "parakeet-v3";

    config.folders.resource_dir = [this]() -> util::Result<fs::path> { return resource; };
    config.folders.local_data_dir = [this]() -> util::Result<fs::path> { return local; };
    config.folders.executable_dir = []() -> std::optional<fs::path> { return std::nullopt; };
    config.load_settings = [this]() -> util::Result<kelo::settings::Settings> {
      std::lock_guard lock(settings_mutex);
      return kelo::settings::clone_settings(settings);
    };
    for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
      std::ofstream(model_folder / name)
          << "tiny " << name << " for " << dir.path().string() << "\n";
    }
    kelo::testing::pin_parakeet_model_files(config, model_folder, "http://127.0.0.1:9/");
    config.cpu_readiness_deadline = std::chrono::seconds(10);
    config.gpu_readiness_deadline = std::chrono::milliseconds(600);
    config.readiness_poll = std::chrono::milliseconds(20);
    config.attempt_pause = std::chrono::milliseconds(20);
    config.client.connect_window = std::chrono::milliseconds(200);
    config.client.close_wait = std::chrono::seconds(2);  // a polite close ends "client-closed"
    config.watchdog_tick = std::chrono::milliseconds(50);
  }

  void TearDown() override {
    handle.reset();
    runtime.reset();
    engines::stop_parakeet_watchdog(*state);
    engines::stop_parakeet_server(*state);
  }

  // A connection of session `session`, not yet stopped.
  engines::ParakeetConnection connection_of(std::uint64_t session) {
    engines::ParakeetConnection connection;
    connection.app = handle.get();
    connection.stop = std::make_shared<std::atomic<bool>>(false);
    connection.session = session;
    return connection;
  }

  void set_settings(const std::function<void(kelo::settings::Settings&)>& change) {
    std::lock_guard lock(settings_mutex);
    change(settings);
  }

  // The server and its watchdog stopped, so no restart runs while the next server is installed
  // (a restart would read the program and flags of the moment; the next start makes a new
  // watchdog).
  void stop_server() {
    engines::stop_parakeet_watchdog(*state);
    engines::stop_parakeet_server(*state);
  }

  // The fake server under the server program's name, with its flags beside it (the record and
  // launch files always among them).
  fs::path install_server(std::vector<std::string> flags, const fs::path& folder = {}) {
    const fs::path target =
        (folder.empty() ? resource / "binaries" : folder) / engines::kSherpaServerProgram;
    fs::create_directories(target.parent_path());
    fs::remove(target);
    fs::copy_file(fake_parakeet_server_path(), target, fs::copy_options::overwrite_existing);
    flags.push_back("--record");
    flags.push_back(record.string());
    flags.push_back("--launches");
    flags.push_back(launches.string());
    std::ofstream out(target.string() + ".flags");
    for (const auto& flag : flags) out << flag << "\n";
    return target;
  }

  // A GPU build in the local data folder: the program and placeholder runtime libraries.
  fs::path install_gpu_server(std::vector<std::string> flags, bool with_cuda_provider = true) {
    const fs::path folder = local / "binaries" / "cuda" / "bin";
    fs::create_directories(folder);
    std::ofstream(folder / engines::kOnnxRuntimeLibrary) << "placeholder";
    if (with_cuda_provider)
      std::ofstream(folder / engines::kOnnxRuntimeCudaLibrary) << "placeholder";
    return install_server(std::move(flags), folder);
  }

  pid_t server_pid() {
    auto slot = engines::lock_parakeet_server_slot(*state);
    return slot->has_value() ? static_cast<pid_t>((*slot)->process.child.id()) : 0;
  }

  bool server_running() {
    auto slot = engines::lock_parakeet_server_slot(*state);
    if (!slot->has_value()) return false;
    auto exited = (*slot)->process.child.try_wait();
    return exited.ok() && !exited->has_value();
  }

  // A stand-in Kelo (kelo_parakeet_harness) starts the installed server and is killed with
  // SIGKILL; the server must go with it. `while_running` looks at the server's pid before.
  void expect_no_server_outlives_a_killed_kelo(
      const std::function<void(pid_t)>& while_running = {}) {
    kelo::testing::become_subreaper();
    platform::ProcessSpec harness;
    harness.program =
        fs::path(KELO_TEST_SUPPORT_DIR) / ".." / "engines" / "parakeet" / "kelo_parakeet_harness";
    harness.args = {resource.string(), local.string()};
    harness.stderr_mode = platform::StdioMode::Null;
    auto kelo_process = platform::spawn_process(harness);
    ASSERT_TRUE(kelo_process.ok()) << kelo_process.error();
    auto out = kelo_process->take_stdout();
    const std::string line = kelo::testing::read_line(*out);
    ASSERT_EQ(line.rfind("server ", 0), 0u) << line;
    const pid_t server = std::stoi(line.substr(7));
    if (while_running) while_running(server);
    ::kill(static_cast<pid_t>(kelo_process->id()), SIGKILL);
    ASSERT_TRUE(kelo_process->wait().ok());
    EXPECT_TRUE(kelo::testing::reaped_by_sigkill_within(server, std::chrono::seconds(5)));
  }

  static std::vector<std::string> cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
  }

  TempDir dir;
  fs::path resource;
  fs::path local;
  fs::path model_folder;
  fs::path record;
  fs::path launches;  // one line per server process started: "pid=N" and its arguments
  std::shared_ptr<util::Runtime> runtime;
  std::unique_ptr<core::AppHandle> handle;
  std::shared_ptr<engines::EngineState> state;
  std::atomic<std::uint64_t> generation{1};
  std::mutex settings_mutex;
  kelo::settings::Settings settings;
  engines::ParakeetEngineConfig config;
};

}  // namespace kelo::testing
