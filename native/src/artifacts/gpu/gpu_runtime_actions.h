// The GPU runtime operations the settings page asks for outside a download: whether the runtime
// is installed, whether NVIDIA's libraries are usable from the library search, cancelling a
// running download and deleting an installed runtime.
#pragma once

#include <filesystem>
#include <string_view>

#include "artifacts/gpu/gpu_runtime_config.h"
#include "core/app_handle.h"
#include "util/result.h"

namespace kelo::artifacts {

// "directml": false; "cuda": gpu_runtime_installed of its bin folder ("Failed to get app local
// data: {e}"); anything else "Invalid provider". Metadata only; any thread.
util::Result<bool> check_gpu_downloaded(
    std::string_view provider, const GpuRuntimeConfig& config = default_gpu_runtime_config());
// nvidia_runtime_on_path of the library search as it is now; never fails.
bool check_nvidia_runtime_on_path(const GpuRuntimeConfig& config = default_gpu_runtime_config());
// Whether the NVIDIA driver's library is in the library search as it is now: without it no CUDA
// runtime can work, so the page asks before it offers NVIDIA's terms. Never fails.
bool check_nvidia_driver(const GpuRuntimeConfig& config = default_gpu_runtime_config());

// Records "gpu-" + provider for the running download: "Invalid provider" (only "cuda"), "No active
// GPU download for '{provider}' to cancel" (also while a deletion holds the provider).
util::Status cancel_gpu_download(core::AppHandle& app, std::string_view provider);

// Holds the provider in the registry for the whole deletion (a download meanwhile gets "Download
// already in progress"), then runs delete_gpu_runtime_files on the blocking pool ("GPU deletion
// worker failed: {e}" when it dies). "Invalid provider" (only "cuda" or "directml"), "Cannot delete
// GPU runtime while its download is active", "GPU runtime deletion already in progress", "Failed
// to get app local data: {e}".
util::Status delete_gpu_runtime(core::AppHandle& app, std::string_view provider,
                                const GpuRuntimeConfig& config = default_gpu_runtime_config());

// Engine starts held back, both servers stopped (neither started again here), then the GPU folder
// deleted with its contents. Only a folder that is not there counts as deleted untouched; every
// other failure is "Failed to delete binaries: {e}". Blocking.
util::Status delete_gpu_runtime_files(core::AppHandle& app, const std::filesystem::path& gpu_dir,
                                      const GpuEngineHooks& engines,
                                      const FileFaultHook& faults = {});

}  // namespace kelo::artifacts
