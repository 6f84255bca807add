/*
 * Answers the settings page's questions about the GPU runtime and carries out its cancel and
 * delete requests. The checks join the local data folder, the library search and the file lists of
 * the configured table, and hand them to the file tests. Cancel and delete meet a running download
 * through the registry in the application state: cancel acts only on a download's entry, delete
 * must first place its own. The deletion itself runs on a blocking worker, and the caller waits
 * for it.
 */
#include "artifacts/gpu/gpu_runtime_actions.h"

#include <sys/stat.h>

#include <cerrno>

#include "artifacts/artifact_state.h"
#include "artifacts/gpu/cuda_runtime_install.h"
#include "artifacts/gpu/gpu_runtime_job.h"
#include "artifacts/gpu/library_search.h"
#include "diagnostics/logger.h"
#include "util/os_error.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {
// The search is asked for anew at each call, so a library that has appeared since the last check
// is noticed.
std::vector<fs::path> library_search_of(const GpuRuntimeConfig& config) {
  return config.library_search ? config.library_search() : current_library_search();
}

// The message prefix is added here, so callers pass the error on unchanged.
util::Result<fs::path> local_data_of(const GpuRuntimeConfig& config) {
  auto local = config.local_data_dir ? config.local_data_dir()
                                     : util::Result<fs::path>(util::fail("no local data folder"));
  if (!local) return util::fail("Failed to get app local data: " + local.error());
  return local;
}
}  // namespace

util::Result<bool> check_gpu_downloaded(std::string_view provider, const GpuRuntimeConfig& config) {
  // Answered before the data folder is looked up, so a failing lookup cannot turn this into an
  // error.
  if (provider == "directml") return false;
  if (provider != "cuda") return util::fail("Invalid provider");
  auto local = local_data_of(config);
  if (!local) return util::fail(local.error());
  return gpu_runtime_installed(gpu_bin_directory(*local, provider), provider,
                               library_search_of(config), gpu_runtime_files_of(config.artifacts));
}

bool check_nvidia_runtime_on_path(const GpuRuntimeConfig& config) {
  return nvidia_runtime_on_path(library_search_of(config), gpu_runtime_files_of(config.artifacts));
}

bool check_nvidia_driver(const GpuRuntimeConfig& config) {
  return nvidia_driver_present(library_search_of(config));
}

util::Status cancel_gpu_download(core::AppHandle& app, std::string_view provider) {
  if (provider != "cuda") return util::fail("Invalid provider");
  const auto state = app.try_state<ArtifactState>();
  // An empty lookup result compares unequal to kDownload, so an absent provider and one held by a
  // deletion both end in the error below.
  if (state && state->gpu_download_registry.lookup(provider) == GpuRegistryUse::kDownload) {
    state->download_registries.request_download_cancellation(gpu_cancel_key(provider));
    diagnostics::log_info(
        "GPU", "GPU download cancellation requested for '" + std::string(provider) + "'");
    return util::ok_status();
  }
  return util::fail("No active GPU download for '" + std::string(provider) + "' to cancel");
}

util::Status delete_gpu_runtime(core::AppHandle& app, std::string_view provider,
                                const GpuRuntimeConfig& config) {
  if (provider != "cuda" && provider != "directml") return util::fail("Invalid provider");
  const auto state = app.try_state<ArtifactState>();
  if (!state) return util::fail("Application state is not initialized");
  GpuRegistryUse held_by = GpuRegistryUse::kDownload;
  // The registration lives until this function returns, so the provider stays held on the error
  // returns as well as during the wait. held_by is written only on refusal.
  auto registration = state->gpu_download_registry.try_register(provider, GpuRegistryUse::kDeletion,
                                                                nullptr, &held_by);
  if (!registration) {
    return util::fail(held_by == GpuRegistryUse::kDownload
                          ? "Cannot delete GPU runtime while its download is active"
                          : "GPU runtime deletion already in progress");
  }
  auto local = local_data_of(config);
  if (!local) return util::fail(local.error());
  const fs::path gpu_dir = gpu_directory(*local, provider);
  const GpuEngineHooks hooks = config.engines ? config.engines(app) : app_engine_hooks(app);
  auto deleted =
      app.runtime()
          .spawn_blocking(
              "GPU deletion",
              [&] { return delete_gpu_runtime_files(app, gpu_dir, hooks, config.faults); })
          .wait();
  // Two results are nested: the outer error means the worker itself failed, the inner status is
  // the deletion's own outcome.
  if (!deleted) return util::fail(deleted.error());
  return std::move(deleted).value();
}

util::Status delete_gpu_runtime_files(core::AppHandle& app, const fs::path& gpu_dir,
                                      const GpuEngineHooks& engines, const FileFaultHook& faults) {
  // Declared first so that it covers both stops and the whole deletion, up to the return.
  EngineStartHold hold(app);
  if (engines.stop_parakeet_server) engines.stop_parakeet_server();
  if (engines.stop_whisper_server) engines.stop_whisper_server();
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link with a lost target still counts as there.
  // errno is copied at once, before another call can change it.
  if (::lstat(gpu_dir.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT) return util::ok_status();
    return util::fail("Failed to delete binaries: " + util::os_error_text(error));
  }
  // ENOENT here means the folder vanished after the lstat above, which also counts as deleted.
  if (const int error = remove_folder_tree(gpu_dir, faults); error != 0 && error != ENOENT) {
    return util::fail("Failed to delete binaries: " + util::os_error_text(error));
  }
  return util::ok_status();
}

}  // namespace kelo::artifacts
