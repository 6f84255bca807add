/*
 * Supplies the real surroundings of the GPU runtime code: hooks bound to one application handle,
 * and a shared configuration that calls the platform, library search and network modules when
 * asked.
 */
#include "artifacts/gpu/gpu_runtime_config.h"

#include "artifacts/gpu/library_search.h"
#include "engines/parakeet/parakeet_server.h"
#include "engines/support/engine_locks.h"
#include "engines/whisper/resident_whisper.h"
#include "engines/whisper/whisper_supervision.h"
#include "net/api_clients.h"
#include "platform/paths.h"
#include "settings/settings_store.h"

namespace kelo::artifacts {

// The hooks that act on the application capture the handle by reference, so they must not be used
// after it is gone.
GpuEngineHooks app_engine_hooks(core::AppHandle& app) {
  GpuEngineHooks hooks;
  hooks.stop_parakeet_watchdog = [&app] {
    auto state = app.try_state<engines::EngineState>();
    // Without an engine state there is no watchdog to stop, and the hook returns quietly.
    if (state) engines::stop_parakeet_watchdog(*state);
  };
  hooks.stop_parakeet_server = [&app] { engines::stop_parakeet_server(app); };
  hooks.stop_whisper_server = [&app] { engines::stop_resident_whisper_server(app); };
  hooks.load_settings = [] { return settings::load_settings(); };
  hooks.sync_parakeet = [&app](const settings::Settings& s) {
    engines::sync_parakeet_server_with_settings(app, s);
  };
  hooks.sync_whisper = [&app](const settings::Settings& s) {
    engines::sync_whisper_server_with_settings(app, s);
  };
  return hooks;
}

namespace {
GpuRuntimeConfig make_default_config() {
  // The engines member stays empty, so callers build the hooks from their own handle.
  GpuRuntimeConfig config;
  config.local_data_dir = []() -> util::Result<std::filesystem::path> {
    auto dir = platform::app_local_data_dir();
    if (!dir) return util::fail("neither XDG_DATA_HOME nor HOME names a folder");
    return *dir;
  };
  config.library_search = [] { return current_library_search(); };
  config.build_client = [] { return net::build_download_http_client(); };
  return config;
}
}  // namespace

const GpuRuntimeConfig& default_gpu_runtime_config() {
  // Built once at first use and not deleted, so the reference stays valid even for code running
  // during process exit.
  static const GpuRuntimeConfig* config = new GpuRuntimeConfig(make_default_config());
  return *config;
}

}  // namespace kelo::artifacts
