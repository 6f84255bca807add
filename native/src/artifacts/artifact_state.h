// The artifacts layer's part of the managed state: the download registries, one instance per
// process, held by AppState.
#pragma once

#include "artifacts/download_registries.h"

namespace kelo::artifacts {

struct ArtifactState {
  ArtifactState() = default;
  ArtifactState(const ArtifactState&) = delete;
  ArtifactState& operator=(const ArtifactState&) = delete;

  DownloadRegistries download_registries;
};

}  // namespace kelo::artifacts
