// The two model download tasks: one Whisper model (a single GGML file) and the Parakeet set (four
// files). Each holds the model's registration for its whole run, runs the pinned download engine
// once per file, turns every engine report into one "model-download-progress" event and announces
// the installed model with one final event. They add no check, limit or retry of their own and
// pass the engine's texts on unchanged; a failed or cancelled run sends no event.
//
// Blocking: each runs inside its command's task on the shared runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/download_engine.h"
#include "core/app_handle.h"
#include "engines/model_store.h"
#include "net/http_client.h"
#include "util/result.h"

namespace kelo::artifacts {

inline constexpr std::string_view kModelDownloadProgressEvent = "model-download-progress";

// The payload of "model-download-progress", members in this order.
struct ModelDownloadProgress {
  std::string model;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  double percentage = 0.0;  // written as null when not finite
  bool done = false;
  std::optional<std::string> status;  // null, "installing" or "done"
};

nlohmann::ordered_json serialize_model_download_progress(const ModelDownloadProgress& progress);

// One engine report: the share of `total` (dividing first), at most 99.9 while bytes are missing
// with no status; 100.0 and "installing" once all are present.
ModelDownloadProgress model_download_progress(std::string_view model, std::uint64_t downloaded,
                                              std::uint64_t total);

// What the model downloads and the model commands work with. The product's by default; a test
// registers its own with the application handle (`app.manage<ModelServices>`).
struct ModelServices {
  engines::ModelStoreConfig store = engines::default_model_store_config();
  // The total of every Parakeet event: the sum of the set's sizes.
  std::uint64_t parakeet_total = 0;
  std::chrono::milliseconds stall_timeout = ARTIFACT_STALL_TIMEOUT;
  // One client per download task.
  std::function<util::Result<std::shared_ptr<net::HttpClient>>()> build_client;
  DownloadEngineOptions engine;

  ModelServices();
};

// The registered services, else the product's.
std::shared_ptr<const ModelServices> model_services(const core::AppHandle& app);

// `id` is a Whisper id that resolve_model_id accepted.
util::Status download_whisper_model(const core::AppHandle& app, std::string_view id,
                                    const ModelServices& services);
util::Status download_parakeet_model(const core::AppHandle& app, const ModelServices& services);

}  // namespace kelo::artifacts
