/*
 * Runs a model download from lookup to final event: the pinned files and the target folder are
 * found, a registration, a client and an engine context are set up, and the engine is called once
 * per file with a callback that turns byte counts into page events. The lookups come before the
 * registration, so an unknown model never holds one. On success the final event goes out while the
 * registration is still held, then client and registration are dropped. Errors travel back as text
 * through one wrapper that logs them.
 */
#include "artifacts/model_downloads.h"

#include <cmath>

#include "artifacts/artifact_state.h"
#include "diagnostics/logger.h"
#include "engines/parakeet/parakeet_engine_config.h"
#include "net/api_clients.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

// Cap for a share with bytes still missing: 9,996 of 10,000 bytes gives 99.96, which would round
// to 100.0 at one decimal, and is sent as 99.9.
constexpr double kLargestShareWhileIncomplete = 99.9;

void emit_progress(const core::AppHandle& app, const ModelDownloadProgress& progress) {
  try {
    app.emit(std::string(kModelDownloadProgressEvent), serialize_model_download_progress(progress));
  } catch (...) {
    // A page that cannot be told never stops the download.
  }
}

// Filled in by hand, because model_download_progress would answer a full count with "installing"
// and leave done false.
void emit_final(const core::AppHandle& app, std::string_view model, std::uint64_t total) {
  ModelDownloadProgress progress;
  progress.model = std::string(model);
  progress.downloaded = total;
  progress.total = total;
  progress.percentage = 100.0;
  progress.done = true;
  progress.status = "done";
  emit_progress(app, progress);
}

// The first steps both tasks share once the destination is known: the registration, the cleared
// key, the task's client and the engine's context.
struct TaskSetup {
  // Declared first and so destroyed last: even when a task ends without release(), the client goes
  // before the registration.
  ModelDownloadGuard registration;
  std::shared_ptr<net::HttpClient> client;
  DownloadContext context;
};

// The registration is taken before the cancel key is cleared: when it is refused, the early return
// leaves a cancellation already set for this id in place. Clearing the key once registered keeps
// an old cancellation from ending the new run.
util::Result<TaskSetup> begin_task(const core::AppHandle& app, std::string_view id,
                                   const ModelServices& services) {
  auto state = app.try_state<ArtifactState>();
  if (!state) return util::fail("Application state is not initialized");
  DownloadRegistries& registries = state->download_registries;
  auto registration = registries.begin_model_download(id);
  if (!registration) return util::fail(registration.error());
  registries.clear_download_cancellation(id);
  // Calling an empty std::function would throw, so services without a builder get the default
  // client.
  auto client = services.build_client ? services.build_client() : net::build_download_http_client();
  if (!client) return util::fail(client.error());
  DownloadContext context;
  context.runtime = &app.runtime();
  // The registries live in the managed state, which outlives every task.
  context.registries = &registries;
  context.options = services.engine;
  return TaskSetup{std::move(registration).value(), std::move(client).value(), std::move(context)};
}

ArtifactDownloadRequest request_for(const TaskSetup& task, const ModelServices& services,
                                    ArtifactSpec spec, fs::path destination,
                                    std::string_view cancel_key, ArtifactProgress progress) {
  ArtifactDownloadRequest request;
  request.stall_timeout = services.stall_timeout;
  request.client = task.client;
  request.spec = std::move(spec);
  request.destination = std::move(destination);
  request.cancel_key = std::string(cancel_key);
  request.progress = std::move(progress);
  return request;
}

// Drops the client first, then the registration, as the task ends.
void release(TaskSetup& task) {
  task.client.reset();
  task.registration.release();
}

}  // namespace

nlohmann::ordered_json serialize_model_download_progress(const ModelDownloadProgress& progress) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["model"] = progress.model;
  json["downloaded"] = progress.downloaded;
  json["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nullptr;
  json["percentage"] = std::isfinite(progress.percentage)
                           ? nlohmann::ordered_json(progress.percentage)
                           : nlohmann::ordered_json(nullptr);
  json["done"] = progress.done;
  json["status"] = progress.status ? nlohmann::ordered_json(*progress.status) : nullptr;
  return json;
}

// Both counts become doubles before the division, since integers would give 0 for an unfinished
// download: 250 of 1,000 bytes is 25.0. A total of zero never reaches the division, because no
// count is below it, and is reported as 100.0 and "installing".
ModelDownloadProgress model_download_progress(std::string_view model, std::uint64_t downloaded,
                                              std::uint64_t total) {
  ModelDownloadProgress progress;
  progress.model = std::string(model);
  progress.downloaded = downloaded;
  progress.total = total;
  if (downloaded < total) {
    const double share = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    progress.percentage = std::min(share, kLargestShareWhileIncomplete);
  } else {
    progress.percentage = 100.0;
    progress.status = "installing";
  }
  return progress;
}

ModelServices::ModelServices()
    : parakeet_total(engines::PARAKEET_V3_TOTAL_BYTES),
      build_client([] { return net::build_download_http_client(); }) {}

std::shared_ptr<const ModelServices> model_services(const core::AppHandle& app) {
  if (auto registered = app.try_state<ModelServices>()) return registered;
  // Built on the first call that finds nothing registered and shared from then on; the language
  // makes concurrent first calls construct it once. Services registered later still win, as they
  // are looked up first.
  static const auto product = std::make_shared<const ModelServices>();
  return product;
}

namespace {

util::Status run_whisper_download(const core::AppHandle& app, std::string_view id,
                                  const ModelServices& services) {
  auto spec = engines::lookup_whisper_model(id, services.store.whisper_models);
  if (!spec) return util::fail(spec.error());
  auto models = engines::models_folder(services.store);
  if (!models) return util::fail(models.error());
  const fs::path destination = *models / spec->file_name;

  auto task = begin_task(app, id, services);
  if (!task) return util::fail(task.error());
  const std::uint64_t size = spec->size_bytes;
  // The callback owns a copy of the id but holds app by reference, which is enough because the
  // download below blocks until it has ended.
  auto emit_whisper_model_progress = [&app, size, model = std::string(id)](std::uint64_t n) {
    emit_progress(app, model_download_progress(model, n, size));
  };
  auto request =
      request_for(*task, services, ArtifactSpec{spec->file_name, spec->url, spec->sha256, size},
                  destination, id, emit_whisper_model_progress);
  auto done = download_pinned_artifact(request, task->context);
  if (!done) {
    release(*task);
    return util::fail(done.error());
  }
  emit_final(app, id, size);
  release(*task);
  return util::ok_status();
}

util::Status run_parakeet_download(const core::AppHandle& app, const ModelServices& services) {
  auto models = engines::models_folder(services.store);
  if (!models) return util::fail(models.error());
  const fs::path folder = *models / engines::kParakeetModelFolder;
  const std::string_view id = engines::kParakeetModelId;

  auto task = begin_task(app, id, services);
  if (!task) return util::fail(task.error());
  // Bytes of the files finished in this run; written between files, read by the callback on the
  // same thread.
  std::uint64_t completed = 0;
  const std::uint64_t total = services.parakeet_total;
  // completed is captured by reference, so one callback serves the whole set and sees the sum
  // grow. With 600 bytes from earlier files, 50 of the current one and a total of 1,000, it
  // reports 650 and 65.0 percent.
  auto emit_parakeet_model_progress = [&app, &completed, total, id](std::uint64_t n) {
    emit_progress(app, model_download_progress(id, completed + n, total));
  };
  // The files are fetched one after another and the first failure ends the run; files finished
  // before it are not removed here.
  for (const ArtifactSpec& file : services.store.parakeet_files) {
    auto request =
        request_for(*task, services, file, folder / file.label, id, emit_parakeet_model_progress);
    auto done = download_pinned_artifact(request, task->context);
    if (!done) {
      release(*task);
      return util::fail(done.error());
    }
    // Adds the pinned size, so the sum does not depend on which counts the engine happened to
    // report.
    completed += file.size;
  }
  emit_final(app, id, total);
  release(*task);
  return util::ok_status();
}

// A download that did not finish leaves one line in the log: the settings page shows a short
// sentence in place of the engine's text, so the text itself is kept here.
util::Status logged(std::string_view id, util::Status outcome) {
  if (!outcome) {
    const std::string model(id);
    // The outcome carries nothing but text, so this word alone tells a cancellation from a
    // failure. If the engine's cancellation text lost it, a cancelled download would be logged as
    // an error.
    if (outcome.error().find("cancelled") != std::string::npos) {
      diagnostics::log_info("Download", "Model download of '" + model + "' cancelled");
    } else {
      diagnostics::log_error("Download", "Model download of '" + model + "' failed: " +
                                             diagnostics::as_one_line(outcome.error()));
    }
  }
  return outcome;
}

}  // namespace

util::Status download_whisper_model(const core::AppHandle& app, std::string_view id,
                                    const ModelServices& services) {
  return logged(id, run_whisper_download(app, id, services));
}

util::Status download_parakeet_model(const core::AppHandle& app, const ModelServices& services) {
  return logged(engines::kParakeetModelId, run_parakeet_download(app, services));
}

}  // namespace kelo::artifacts
