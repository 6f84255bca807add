// Kelo itself, plus a local Parakeet server started through the engine once start-up is done:
// the program in $KELO_TEST_PARAKEET_DIR/binaries (the fake sherpa-onnx-like server) with tiny
// model files in $KELO_TEST_PARAKEET_DIR/models/parakeet-v3, pinned to what is found there (the
// product's table asks for the real 670 MB model). Once the server is ready its pid goes to
// "$KELO_TEST_PARAKEET_DIR/server.pid". With KELO_TEST_HELD_JOB=1 a job that never finishes runs
// beside it, so the exit abandons it and ends the process without tearing down the state.
// Everything else, the exit path included, is Kelo's own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/run.h"
#include "diagnostics/logger.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_locks.h"
#include "engines/support/engine_state.h"
#include "support/parakeet_models.h"

namespace fs = std::filesystem;
using namespace kelo;

namespace {

engines::ParakeetEngineConfig probe_config(const fs::path& dir) {
  engines::ParakeetEngineConfig config;
  config.folders.resource_dir = [dir]() -> util::Result<fs::path> { return dir; };
  config.folders.local_data_dir = [dir]() -> util::Result<fs::path> { return dir; };
  config.folders.executable_dir = [] { return std::optional<fs::path>(); };
  config.load_settings = []() -> util::Result<settings::Settings> {
    return testing::local_parakeet_settings();
  };
  testing::pin_parakeet_model_files(config, engines::parakeet_model_dir(dir));
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  app::EntryHooks hooks;
  hooks.after_setup = [](core::AppHandle& app, platform::DesktopShell&,
                         const commands::CommandTable&) {
    const char* dir_text = std::getenv("KELO_TEST_PARAKEET_DIR");
    if (dir_text == nullptr) return;
    const fs::path dir(dir_text);
    if (const char* held = std::getenv("KELO_TEST_HELD_JOB"); held && std::string(held) == "1") {
      (void)app.runtime().spawn_blocking("Held probe job", [] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      });
    }
    (void)app.runtime().spawn_blocking("Parakeet probe start", [&app, dir] {
      static const engines::ParakeetEngineConfig config = probe_config(dir);
      if (auto started = engines::ensure_parakeet_server(app, config); !started) {
        diagnostics::log_error("Probe", "Parakeet server did not start: " + started.error());
        return;
      }
      auto state = app.try_state<engines::EngineState>();
      if (!state) return;
      unsigned pid = 0;
      {
        auto slot = engines::lock_parakeet_server_slot(*state);
        if (!slot->has_value()) return;
        pid = (*slot)->process.child.id();
      }
      const fs::path temporary = dir / "server.pid.tmp";
      std::ofstream(temporary) << pid << "\n";
      fs::rename(temporary, dir / "server.pid");
    });
  };
  return app::runtime_entry(argc, argv, hooks);
}
