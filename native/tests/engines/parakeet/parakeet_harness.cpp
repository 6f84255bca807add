// Stands in for Kelo in the kill-with-Kelo test: starts the Parakeet server (the fake program in
// <resource>/binaries, the model files in <local>/models/parakeet-v3), prints "server <pid>", then
// waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_locks.h"
#include "support/parakeet_models.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace kelo;
  if (argc < 3) return 2;
  const fs::path resource = argv[1];
  const fs::path local = argv[2];
  engines::ParakeetEngineConfig config;
  config.folders.resource_dir = [&]() -> util::Result<fs::path> { return resource; };
  config.folders.local_data_dir = [&]() -> util::Result<fs::path> { return local; };
  config.folders.executable_dir = [] { return std::optional<fs::path>(); };
  config.load_settings = []() -> util::Result<settings::Settings> {
    return testing::local_parakeet_settings();
  };
  testing::pin_parakeet_model_files(config, engines::parakeet_model_dir(local));
  auto state = std::make_shared<engines::EngineState>();
  if (auto started = engines::ensure_parakeet_server(state, config); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  {
    auto slot = engines::lock_parakeet_server_slot(*state);
    std::printf("server %u\n", (*slot)->process.child.id());
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
