// The CUDA runtime download and install job, the body of the command download_gpu_binaries: the
// pinned archives are fetched (the NVIDIA ones only when NVIDIA's libraries are not usable from
// the library search), handed to the installation on a blocking worker while both local engine
// servers are stopped and engine starts are held back, the configured engine is started again, and
// progress reaches the pages as "gpu-download-progress". Runs inside a task of the shared runtime;
// its folder work and the installation run on the blocking pool ("CUDA install" worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "artifacts/gpu/cuda_runtime_install.h"
#include "artifacts/gpu/gpu_runtime_config.h"
#include "core/app_handle.h"
#include "engines/support/engine_state.h"
#include "util/result.h"

namespace kelo::artifacts {

inline constexpr std::string_view kGpuProgressEvent = "gpu-download-progress";

// The payload of one "gpu-download-progress" event, members in this order.
nlohmann::ordered_json gpu_download_progress_payload(std::uint64_t downloaded,
                                                     std::uint64_t grand_total, double percentage,
                                                     bool done, const char* status);

// One chunk's event: downloaded = completed_before + bytes, percentage below 100 (at most 99.9;
// 0 for an empty total), status null.
void emit_gpu_download_progress(const core::AppHandle& app, std::uint64_t completed_before,
                                std::uint64_t grand_total, std::uint64_t bytes);

// What the install worker receives.
struct CudaInstallJob {
  core::AppHandle* app = nullptr;
  CudaInstallRequest install;
  bool system_runtime = false;
};

// Engine starts held back, the Parakeet watchdog and both servers stopped, the installation, the
// hold lowered, then (whatever the installation gave) the settings loaded and both engines synced.
// Returns the installation's result.
util::Status run_cuda_install_job(const CudaInstallJob& job, const GpuEngineHooks& engines);

// Nothing on success, or the error text (also logged ERROR "GPU" "CUDA download/install failed:
// {e}").
util::Status download_gpu_runtime(core::AppHandle& app, std::string_view provider,
                                  bool accepted_nvidia_terms,
                                  const GpuRuntimeConfig& config = default_gpu_runtime_config());

// Raises the engines' start hold for its lifetime (nothing without an engine state).
class EngineStartHold {
 public:
  explicit EngineStartHold(const core::AppHandle& app);
  EngineStartHold(const EngineStartHold&) = delete;
  EngineStartHold& operator=(const EngineStartHold&) = delete;
  ~EngineStartHold() { release(); }
  void release();

 private:
  std::shared_ptr<engines::EngineState> state_;
};

}  // namespace kelo::artifacts
