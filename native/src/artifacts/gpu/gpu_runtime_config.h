// Everything the GPU runtime's download, installation and deletion take from their surroundings:
// the archive table, the folders, the library search, the HTTP client, the engine operations they
// stop and start, and every time limit and wait (the product's values by default, so tests can
// inject tables, fake libraries and count what happens).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "artifacts/download_engine.h"
#include "artifacts/gpu/gpu_download_registry.h"
#include "artifacts/gpu/gpu_runtime_artifacts.h"
#include "core/app_handle.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kelo::artifacts {

// The engine operations the installation and the deletion run, in the order they run them.
struct GpuEngineHooks {
  std::function<void()> stop_parakeet_watchdog;  // out of its slot, stopped, waited for
  std::function<void()> stop_parakeet_server;
  std::function<void()> stop_whisper_server;
  std::function<util::Result<settings::Settings>()> load_settings;
  std::function<void(const settings::Settings&)> sync_parakeet;
  std::function<void(const settings::Settings&)> sync_whisper;
};

// The local engines of the application behind the handle.
GpuEngineHooks app_engine_hooks(core::AppHandle& app);

struct GpuRuntimeConfig {
  std::vector<GpuRuntimeArtifact> artifacts = GPU_RUNTIME_ARTIFACTS();
  std::function<util::Result<std::filesystem::path>()> local_data_dir;
  std::function<std::vector<std::filesystem::path>()> library_search;
  std::function<util::Result<std::shared_ptr<net::HttpClient>>()> build_client;
  std::chrono::milliseconds stall_timeout{30000};
  DownloadEngineOptions download;  // free-space query, faults, cancellation seam
  // Empty: app_engine_hooks of the handle the call is given.
  std::function<GpuEngineHooks(core::AppHandle&)> engines;
  GpuCleanupOptions cleanup;
  FileFaultHook faults;  // the installation's and the job's folder steps
};

// The product's configuration: the pinned table, $XDG_DATA_HOME/com.kelo.app, the system's
// library search, the download client with the system proxy, the real engines.
const GpuRuntimeConfig& default_gpu_runtime_config();

}  // namespace kelo::artifacts
