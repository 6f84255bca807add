// The artifacts layer's part of the managed state: the download registries and the GPU download
// registry, one instance per process, held by AppState.
#pragma once

#include "artifacts/download_registries.h"
#include "artifacts/gpu/gpu_download_registry.h"

namespace kelo::artifacts {

struct ArtifactState {
  ArtifactState() = default;
  ArtifactState(const ArtifactState&) = delete;
  ArtifactState& operator=(const ArtifactState&) = delete;

  DownloadRegistries download_registries;
  GpuDownloadRegistry gpu_download_registry;
};

}  // namespace kelo::artifacts
