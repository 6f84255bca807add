// The one engine that brings a pinned file to disk: skips the network when the destination already
// holds the pinned file, resumes a partial file, checks every response against the pin before it
// writes a byte, bounds the transfer by a stall limit and an overall budget, reports progress per
// chunk, verifies length and SHA-256 (hashed while the bytes are written) and installs the file
// with a backup. It honours a cancellation key at fixed points. No state outlives a call.
//
// Blocking: run it inside a task of the shared runtime. The whole-file checks and the installation
// run as jobs of the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "artifacts/artifact_files.h"
#include "artifacts/artifact_spec.h"
#include "artifacts/download_registries.h"
#include "core/app_handle.h"
#include "net/http_client.h"
#include "util/result.h"
#include "util/runtime.h"

namespace kelo::artifacts {

inline constexpr std::chrono::seconds ARTIFACT_STALL_TIMEOUT{30};
inline constexpr std::chrono::seconds ARTIFACT_MIN_TIME_BUDGET{600};
inline constexpr std::uint64_t ARTIFACT_BUDGET_RATE = 50000;  // bytes per second
inline constexpr int kArtifactMaxRedirects = 10;

// Called with a byte count of this file; what it does is the caller's, and it never fails the
// download.
using ArtifactProgress = std::function<void(std::uint64_t bytes)>;

struct ArtifactDownloadRequest {
  // Longest wait for the next piece of the body (and for the response head).
  std::chrono::milliseconds stall_timeout = ARTIFACT_STALL_TIMEOUT;
  std::shared_ptr<net::HttpClient> client;  // built by the caller; one per download task
  ArtifactSpec spec;
  std::filesystem::path destination;
  std::string cancel_key;  // the model id, or "gpu-cuda"
  ArtifactProgress progress;
};

// The places where a recorded cancellation is looked at.
enum class CancelPoint {
  kInstalled,          // the destination already holds the pinned file
  kCompletePartial,    // a partial file of the pinned length passed its check
  kBeforeRequest,      // before the first request
  kBody,               // before each wait for a chunk
  kAfterBody,          // the body is complete and synced
  kAfterVerification,  // the digest matched, before the installation
};

struct DownloadEngineOptions {
  std::chrono::seconds min_time_budget = ARTIFACT_MIN_TIME_BUDGET;
  std::uint64_t budget_rate = ARTIFACT_BUDGET_RATE;
  FreeSpaceQuery free_space;  // statvfs when empty
  FileFaultHook faults;
  // Test seam: runs right before each cancellation check.
  std::function<void(CancelPoint)> before_cancel_check;
  // Chunk size and gathering of the streamed body.
  net::StreamOptions stream;
};

// What the engine works with besides the request.
struct DownloadContext {
  util::Runtime* runtime = nullptr;          // required: its blocking pool
  DownloadRegistries* registries = nullptr;  // where cancel keys are read; none: never cancelled
  DownloadEngineOptions options;
};

// Whole seconds: the larger of the minimum and size / rate.
std::chrono::seconds artifact_time_budget(std::uint64_t size,
                                          std::chrono::seconds minimum = ARTIFACT_MIN_TIME_BUDGET,
                                          std::uint64_t rate = ARTIFACT_BUDGET_RATE);

// The destination path on success, or an error text (cancellation included: "Download of
// '{label}' cancelled").
util::Result<std::filesystem::path> download_pinned_artifact(const ArtifactDownloadRequest& request,
                                                             const DownloadContext& context);
// The same with the application's runtime and registries.
util::Result<std::filesystem::path> download_pinned_artifact(
    const core::AppHandle& app, const ArtifactDownloadRequest& request);

// A failed metadata read of the partial file during a resume: "Failed to re-check partial
// artifact '{partial}': {error}"; its length otherwise.
util::Result<std::uint64_t> recheck_partial_artifact(const std::filesystem::path& partial);

}  // namespace kelo::artifacts
