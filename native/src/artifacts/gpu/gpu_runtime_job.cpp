/*
 * Downloads the pinned CUDA archives and installs them into the GPU folder, sending progress
 * events to the pages meanwhile. One attempt runs straight through: checks, folders, the downloads
 * one after another, the installation, then the cleanup, and a failed step before the cleanup ends
 * it. The registration taken early keeps a second download out and gives the key under which
 * cancellation is looked up. The attempt waits for each step it hands to the blocking pool, so the
 * steps do not overlap.
 */
#include "artifacts/gpu/gpu_runtime_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "artifacts/artifact_spec.h"
#include "artifacts/artifact_state.h"
#include "artifacts/gpu/library_search.h"
#include "diagnostics/logger.h"
#include "net/api_clients.h"
#include "util/os_error.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

// Without an engine state the hold is empty and release() does nothing. The field is a count, not
// a flag, so one hold that ends does not lift another that still stands.
EngineStartHold::EngineStartHold(const core::AppHandle& app)
    : state_(app.try_state<engines::EngineState>()) {
  if (state_) state_->gpu_runtime_changes.fetch_add(1);
}

// The exchange empties state_ before the count is lowered, so a second call, such as the
// destructor's after an explicit release(), finds null and cannot subtract twice.
void EngineStartHold::release() {
  if (auto state = std::exchange(state_, nullptr)) state->gpu_runtime_changes.fetch_sub(1);
}

nlohmann::ordered_json gpu_download_progress_payload(std::uint64_t downloaded,
                                                     std::uint64_t grand_total, double percentage,
                                                     bool done, const char* status) {
  nlohmann::ordered_json payload;
  payload["provider"] = "cuda";
  payload["downloaded"] = downloaded;
  payload["total"] = grand_total;
  payload["percentage"] = percentage;
  payload["done"] = done;
  // The member is present in every payload, as JSON null when there is no text; a null char
  // pointer must not reach the JSON string constructor.
  payload["status"] =
      status == nullptr ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(status);
  return payload;
}

namespace {
// A page that cannot be reached never stops the download or the installation.
void emit_ignoring_failure(const core::AppHandle& app, const nlohmann::ordered_json& payload) {
  try {
    app.emit(std::string(kGpuProgressEvent), payload);
  } catch (...) {
  }
}
}  // namespace

// bytes is the running count within the current archive, completed_before the sizes of the
// archives before it. With 300 done, 200 new and a total of 1000 the event says 500 and 50.0; at
// 1000 of 1000 the ratio gives 100 and is sent as 99.9.
void emit_gpu_download_progress(const core::AppHandle& app, std::uint64_t completed_before,
                                std::uint64_t grand_total, std::uint64_t bytes) {
  const std::uint64_t downloaded = completed_before + bytes;
  double percentage =
      grand_total == 0 ? 0.0
                       : static_cast<double>(downloaded) / static_cast<double>(grand_total) * 100.0;
  // 100 belongs to the "installing" and "done" events.
  if (percentage >= 99.9) percentage = 99.9;
  emit_ignoring_failure(
      app, gpu_download_progress_payload(downloaded, grand_total, percentage, false, nullptr));
}

// Needs a non-null job.app; an empty hook is skipped. The hold is raised before the servers stop,
// so that no engine start slips in between the stop and the file changes.
util::Status run_cuda_install_job(const CudaInstallJob& job, const GpuEngineHooks& engines) {
  EngineStartHold hold(*job.app);
  // The watchdog goes first, so that it no longer watches when the Parakeet server is stopped.
  if (engines.stop_parakeet_watchdog) engines.stop_parakeet_watchdog();
  if (engines.stop_parakeet_server) engines.stop_parakeet_server();
  if (engines.stop_whisper_server) engines.stop_whisper_server();
  util::Status installed = install_cuda_runtime(job.install);
  // Released before the syncs, which may have to start an engine again. This part also runs after
  // a failed installation, so a failure does not skip the restart.
  hold.release();
  if (engines.load_settings) {
    if (auto loaded = engines.load_settings(); loaded) {
      if (engines.sync_parakeet) engines.sync_parakeet(*loaded);
      if (engines.sync_whisper) engines.sync_whisper(*loaded);
    }
  }
  return installed;
}

namespace {

constexpr const char* kInstallWorker = "CUDA install";

// An errno to report in place of the real step, or 0 to let it run; without a faults function it
// is 0.
int fault(const GpuRuntimeConfig& config, FileOp op, const fs::path& path) {
  return config.faults ? config.faults(op, path) : 0;
}

int create_folders(const GpuRuntimeConfig& config, const fs::path& folder) {
  if (const int injected = fault(config, FileOp::CreateDirectory, folder); injected != 0) {
    return injected;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  return ec.value();
}

// Runs a folder step on the blocking pool and waits; the step's text, or the worker's death.
template <typename F>
util::Status on_blocking_pool(core::AppHandle& app, F&& step) {
  // Two results are nested here: the outer one fails when the worker itself did not finish, the
  // inner one is the step's own. Because of the wait, the callers' lambdas may capture their
  // locals by reference.
  auto outcome = app.runtime().spawn_blocking(kInstallWorker, std::forward<F>(step)).wait();
  if (!outcome) return util::fail(outcome.error());
  return std::move(outcome).value();
}

// For process 4242 the name looks like .cuda.install-4242-1700000000000000000, the last part being
// nanoseconds since the epoch (0 for a clock set before it). The caller's mkdir settles whether
// the name is really unused.
std::string staging_name(std::string_view provider) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t stamp = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return "." + std::string(provider) + ".install-" + std::to_string(::getpid()) + "-" +
         std::to_string(stamp);
}

// One attempt; every guard it holds is released on the way out, before the caller logs.
util::Status attempt_gpu_download(core::AppHandle& app, std::string_view provider, bool accepted,
                                  const GpuRuntimeConfig& config) {
  if (provider == "directml")
    return util::fail("DirectML is not available on Linux; use CUDA or CPU");
  if (provider != "cuda") return util::fail("Invalid provider");

  // One search list serves the driver test, the choice of archives and the installation, so all
  // three judge by the same folders.
  const std::vector<fs::path> search =
      config.library_search ? config.library_search() : current_library_search();
  if (!nvidia_driver_present(search)) {
    return util::fail("NVIDIA driver not found (" + std::string(kNvidiaDriverLibrary) + ")");
  }
  const GpuRuntimeFiles files = gpu_runtime_files_of(config.artifacts);
  const bool system_runtime = nvidia_runtime_on_path(search, files);
  // The terms matter only when NVIDIA's libraries would be downloaded; with a usable system
  // runtime the attempt goes on without acceptance.
  if (!accepted && !system_runtime) {
    return util::fail("NVIDIA license terms must be accepted before downloading CUDA");
  }

  const auto state = app.try_state<ArtifactState>();
  if (!state) return util::fail("Application state is not initialized");
  DownloadRegistries& cancellations = state->download_registries;
  auto registration = state->gpu_download_registry.try_register(provider, GpuRegistryUse::kDownload,
                                                                &cancellations);
  if (!registration) return util::fail("Download already in progress");
  const std::string key = registration->cancel_key();
  // Cleared only once the registration is held: a refused second attempt returns above and so
  // cannot wipe a cancellation meant for the running download.
  cancellations.clear_download_cancellation(key);
  // Every archive of the attempt is checked before the first request, whatever the table's order:
  // a row without a usable pin must not let the rows before it download gigabytes first.
  for (const auto& row : artifacts_to_fetch(config.artifacts, system_runtime)) {
    if (auto valid = validate_artifact_spec(row.spec()); !valid) return valid;
  }

  auto local = config.local_data_dir ? config.local_data_dir()
                                     : util::Result<fs::path>(util::fail("no local data folder"));
  if (!local) return util::fail("Failed to get app local data: " + local.error());
  const fs::path binaries = *local / "binaries";
  const fs::path gpu_dir = gpu_directory(*local, provider);
  const fs::path archives = binaries / "cuda-archives";
  const fs::path staging_dir = binaries / staging_name(provider);

  if (auto made = on_blocking_pool(
          app,
          [&]() -> util::Status {
            if (const int error = create_folders(config, gpu_dir); error != 0) {
              return util::fail("Failed to create GPU directory: " + util::os_error_text(error));
            }
            int error = fault(config, FileOp::CreateDirectory, staging_dir);
            // Plain mkdir, since it fails with EEXIST on a folder already there: success means the
            // folder is new and belongs to this attempt. Its parent exists because gpu_dir was
            // made beneath it just before.
            if (error == 0 && ::mkdir(staging_dir.c_str(), 0700) != 0) error = errno;
            if (error != 0) {
              return util::fail("Failed to create unique GPU staging directory: " +
                                util::os_error_text(error));
            }
            return util::ok_status();
          });
      !made) {
    return made;
  }
  // Built only after mkdir succeeded, so the guard never names a folder another attempt made. From
  // here on a return without disarm() leaves the folder to it.
  StagingDirGuard staging(staging_dir, config.cleanup);
  if (auto made =
          on_blocking_pool(app,
                           [&]() -> util::Status {
                             if (const int error = create_folders(config, archives); error != 0) {
                               return util::fail("Failed to create CUDA archives directory: " +
                                                 util::os_error_text(error));
                             }
                             return util::ok_status();
                           });
      !made) {
    return made;
  }

  const std::vector<GpuRuntimeArtifact> fetch =
      artifacts_to_fetch(config.artifacts, system_runtime);
  const auto grand_total = grand_total_of(fetch);
  if (!grand_total) return util::fail("CUDA download byte count overflow");
  diagnostics::log_info(
      "GPU", system_runtime
                 ? "All required NVIDIA CUDA/cuDNN libraries were found on the library search "
                   "path; reusing the system runtime"
                 : "A complete NVIDIA CUDA/cuDNN runtime was not found on the library search "
                   "path; installing pinned private copies");

  auto client = config.build_client ? config.build_client() : net::build_download_http_client();
  if (!client) return util::fail(client.error());
  std::uint64_t completed_before = 0;
  DownloadContext context;
  context.runtime = &app.runtime();
  context.registries = &cancellations;
  context.options = config.download;
  for (const auto& row : fetch) {
    diagnostics::log_info("GPU", "Downloading pinned " + row.display_name);
    ArtifactDownloadRequest request;
    request.stall_timeout = config.stall_timeout;
    request.client = *client;
    request.spec = row.spec();
    request.destination = archives / row.file_name;
    request.cancel_key = key;
    // before is copied because completed_before moves on after each archive; total is fixed for
    // the whole attempt.
    request.progress = [&app, before = completed_before, total = *grand_total](std::uint64_t n) {
      emit_gpu_download_progress(app, before, total, n);
    };
    if (auto fetched = download_pinned_artifact(request, context); !fetched) {
      return util::fail(fetched.error());
    }
    // Compared by subtraction, since the sum itself would wrap: with 10 left below the maximum, a
    // size of 11 is refused and 10 is accepted.
    if (row.size > std::numeric_limits<std::uint64_t>::max() - completed_before) {
      return util::fail("CUDA download byte count overflow");
    }
    completed_before += row.size;
  }
  // Catches a cancellation that came after the last download had finished. It is this function's
  // last look at the key, before the installation begins.
  if (cancellations.is_download_cancelled(key)) return util::fail("Download cancelled");

  diagnostics::log_info("GPU", "Installing complete CUDA runtime");
  emit_ignoring_failure(
      app, gpu_download_progress_payload(*grand_total, *grand_total, 100.0, false, "installing"));
  CudaInstallJob job;
  job.app = &app;
  job.system_runtime = system_runtime;
  for (const auto& row : fetch) {
    job.install.archives.push_back({archives / row.file_name, row.files, row.layout});
  }
  job.install.files = files;
  job.install.library_search = search;
  job.install.extract_dir = staging_dir / "extract";
  job.install.gpu_dir = gpu_dir;
  job.install.faults = config.faults;
  const GpuEngineHooks hooks = config.engines ? config.engines(app) : app_engine_hooks(app);
  if (auto installed =
          on_blocking_pool(app, [&job, &hooks] { return run_cuda_install_job(job, hooks); });
      !installed) {
    return installed;
  }

  (void)on_blocking_pool(app, [&]() -> util::Status {
    // The runtime is installed by now, so trouble in this cleanup is only logged and the attempt
    // still succeeds. An attempt that failed earlier returns before this and keeps the archives
    // folder.
    if (const int error = remove_folder_tree(archives, config.faults);
        error != 0 && error != ENOENT) {
      diagnostics::log_warn("GPU", "Failed to remove downloaded CUDA archives " +
                                       archives.string() + ": " + util::os_error_text(error));
    }
    if (const int error = remove_folder_tree(staging_dir, config.faults);
        error == 0 || error == ENOENT) {
      // Only a removed folder disarms the guard; otherwise it stays armed and gets another try.
      staging.disarm();
    } else {
      diagnostics::log_warn(
          "GPU", "Async cleanup of temporary GPU install directory " + staging_dir.string() +
                     " failed: " + util::os_error_text(error) + "; retrying in the background");
    }
    return util::ok_status();
  });
  emit_ignoring_failure(
      app, gpu_download_progress_payload(*grand_total, *grand_total, 100.0, true, "done"));
  return util::ok_status();
}

}  // namespace

util::Status download_gpu_runtime(core::AppHandle& app, std::string_view provider,
                                  bool accepted_nvidia_terms, const GpuRuntimeConfig& config) {
  util::Status result = attempt_gpu_download(app, provider, accepted_nvidia_terms, config);
  if (!result) diagnostics::log_error("GPU", "CUDA download/install failed: " + result.error());
  return result;
}

}  // namespace kelo::artifacts
