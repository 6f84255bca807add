// A private Kelo for the Whisper engine tests: its own resource and data folders, an injected model
// table whose models are weightless ggml files, settings held in memory, and helpers to put the
// real whisper.cpp programs or the fake child in place of the shipped programs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "engines/support/engine_locks.h"
#include "engines/support/engine_state.h"
#include "engines/support/model_verification.h"
#include "engines/whisper/resident_whisper.h"
#include "engines/whisper/whisper_engine_config.h"
#include "support/child_helpers.h"
#include "support/eventually.h"
#include "support/ggml_test_model.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelo::testing {

namespace fs = std::filesystem;

class WhisperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_log_folder();
    resource = dir / "resources";
    local = dir / "data";
    fs::create_directories(resource / "binaries");
    fs::create_directories(local / "models");
    runtime = std::make_shared<util::Runtime>();
    handle = std::make_unique<kelo::core::AppHandle>(runtime);
    state = std::make_shared<engines::EngineState>();
    handle->manage(state);
    settings = kelo::settings::default_settings();
    settings.transcription_mode = "local";
    settings.local_engine = "whisper";
    settings.model_name = "test";

    config.folders.resource_dir = [this]() -> util::Result<fs::path> { return resource; };
    config.folders.local_data_dir = [this]() -> util::Result<fs::path> { return local; };
    config.folders.executable_dir = []() -> std::optional<fs::path> { return std::nullopt; };
    config.load_settings = [this]() -> util::Result<kelo::settings::Settings> {
      std::lock_guard lock(settings_mutex);
      if (settings_fail) return util::fail("settings unreadable");
      return kelo::settings::clone_settings(settings);
    };
    config.models.clear();
    add_model("test");
    add_model("other");
    config.watchdog_tick = std::chrono::milliseconds(50);
  }

  void TearDown() override {
    // Pre-warm tasks still queued or running finish first (the runtime drains on destruction).
    handle.reset();
    runtime.reset();
    engines::stop_whisper_watchdog(*state);
    engines::stop_resident_whisper_server(*state);
  }

  // A weightless model "ggml-<id>.bin" in the models folder, pinned in the injected table.
  void add_model(const std::string& id) {
    const fs::path path = local / "models" / ("ggml-" + id + ".bin");
    write_weightless_ggml_model(path);
    config.models.push_back({path.filename().string(), "http://127.0.0.1:9/" + id,
                             *engines::sha256_file_hex(path), fs::file_size(path)});
  }

  void set_settings(const std::function<void(kelo::settings::Settings&)>& change) {
    std::lock_guard lock(settings_mutex);
    change(settings);
  }

  // Replacing a running program's file fails, so the old file is unlinked first.
  void install_real(const std::string& shipped, const std::string& as) {
    fs::remove(resource / "binaries" / as);
    fs::copy_file(fs::path(KELO_BINARIES_DIR) / shipped, resource / "binaries" / as,
                  fs::copy_options::overwrite_existing);
  }
  void install_real_server() { install_real("whisper-server", "whisper-server"); }

  // The fake child under a shipped program's name, with its flags beside it.
  fs::path install_fake(const std::string& as, const std::vector<std::string>& flags,
                        const fs::path& folder = {}) {
    const fs::path target = (folder.empty() ? resource / "binaries" : folder) / as;
    fs::create_directories(target.parent_path());
    fs::remove(target);
    fs::copy_file(fake_child_path(), target, fs::copy_options::overwrite_existing);
    std::ofstream out(target.string() + ".flags");
    for (const auto& flag : flags) out << flag << "\n";
    return target;
  }

  // The pid of the server in the slot, or 0.
  pid_t server_pid() {
    auto slot = engines::lock_whisper_server_slot(*state);
    return slot->has_value() ? static_cast<pid_t>((*slot)->process.child.id()) : 0;
  }

  bool server_running() {
    auto slot = engines::lock_whisper_server_slot(*state);
    if (!slot->has_value()) return false;
    auto exited = (*slot)->process.child.try_wait();
    return exited.ok() && !exited->has_value();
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
  std::shared_ptr<util::Runtime> runtime;
  std::unique_ptr<kelo::core::AppHandle> handle;
  std::shared_ptr<engines::EngineState> state;
  std::mutex settings_mutex;
  kelo::settings::Settings settings;
  bool settings_fail = false;
  engines::WhisperEngineConfig config;
};

}  // namespace kelo::testing
