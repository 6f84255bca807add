// The pinned archives that make up the CUDA runtime of the local engines, in download order, and
// what each one delivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/artifact_spec.h"
#include "artifacts/gpu/gpu_runtime_files.h"

namespace kelo::artifacts {

// How an archive's entries are chosen and which texts its failures carry.
enum class ArchiveLayout {
  // The sherpa-onnx release: a wanted file lies in a folder named bin or lib; the CUDA archive
  // texts.
  kSherpaRelease,
  // Any other archive: a wanted file may lie in any folder; the runtime archive texts.
  kRuntimeArchive,
};

struct GpuRuntimeArtifact {
  std::string display_name;  // the label of every message and log line
  std::string url;
  std::string sha256;
  std::string file_name;  // its name in the archives folder
  std::uint64_t size = 0;
  std::vector<std::string> files;  // what it delivers, in table order
  ArchiveLayout layout = ArchiveLayout::kRuntimeArchive;
  // NVIDIA's own libraries: fetched only when they are not usable from the library search.
  bool nvidia = false;

  ArtifactSpec spec() const { return ArtifactSpec{display_name, url, sha256, size}; }
};

// The product's table: the sherpa-onnx CUDA build, then cuBLAS, cuFFT, cuDNN, the CUDA runtime and
// cuRAND.
const std::vector<GpuRuntimeArtifact>& GPU_RUNTIME_ARTIFACTS();

// The engine files (the non-NVIDIA rows' files) and the NVIDIA files of a table, in table order.
GpuRuntimeFiles gpu_runtime_files_of(const std::vector<GpuRuntimeArtifact>& artifacts);

// The rows one attempt fetches: every row, or only the engine rows with the system's runtime.
std::vector<GpuRuntimeArtifact> artifacts_to_fetch(const std::vector<GpuRuntimeArtifact>& artifacts,
                                                   bool system_runtime);

// The sum of the sizes; none when it does not fit in 64 bits.
std::optional<std::uint64_t> grand_total_of(const std::vector<GpuRuntimeArtifact>& artifacts);

}  // namespace kelo::artifacts
