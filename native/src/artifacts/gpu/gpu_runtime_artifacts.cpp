#include "artifacts/gpu/gpu_runtime_artifacts.h"

#include <limits>

namespace kelo::artifacts {

// Sizes and digests still to be confirmed against the publishers' listings (NVIDIA publishes
// them beside each redistributable; sherpa-onnx beside its release). Until then a row holds size
// 0 and no digest, which the download engine refuses before any request ("Pinned size for ... is
// zero"): nothing unverified can be installed.
const std::vector<GpuRuntimeArtifact>& GPU_RUNTIME_ARTIFACTS() {
  static const std::vector<GpuRuntimeArtifact> table{
      {"Sherpa ONNX CUDA runtime",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/v1.13.4/"
       "sherpa-onnx-v1.13.4-linux-x64-gpu.tar.bz2",
       "", "sherpa-runtime.tar.bz2", 0, SHERPA_CUDA_FILES(), ArchiveLayout::kSherpaRelease, false},
      {"NVIDIA cuBLAS runtime",
       "https://developer.download.nvidia.com/compute/cuda/redist/libcublas/linux-x86_64/"
       "libcublas-linux-x86_64-11.11.3.6-archive.tar.xz",
       "", "nvidia-cublas.tar.xz", 0, CUBLAS_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
      {"NVIDIA cuFFT runtime",
       "https://developer.download.nvidia.com/compute/cuda/redist/libcufft/linux-x86_64/"
       "libcufft-linux-x86_64-10.9.0.58-archive.tar.xz",
       "", "nvidia-cufft.tar.xz", 0, CUFFT_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
      {"NVIDIA cuDNN runtime",
       "https://developer.download.nvidia.com/compute/cudnn/redist/cudnn/linux-x86_64/"
       "cudnn-linux-x86_64-8.5.0.96_cuda11-archive.tar.xz",
       "", "nvidia-cudnn.tar.xz", 0, CUDNN_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
  };
  return table;
}

GpuRuntimeFiles gpu_runtime_files_of(const std::vector<GpuRuntimeArtifact>& artifacts) {
  GpuRuntimeFiles files{{}, {}};
  for (const auto& row : artifacts) {
    auto& into = row.nvidia ? files.nvidia_files : files.engine_files;
    into.insert(into.end(), row.files.begin(), row.files.end());
  }
  return files;
}

std::vector<GpuRuntimeArtifact> artifacts_to_fetch(const std::vector<GpuRuntimeArtifact>& artifacts,
                                                   bool system_runtime) {
  std::vector<GpuRuntimeArtifact> out;
  for (const auto& row : artifacts) {
    if (!(system_runtime && row.nvidia)) out.push_back(row);
  }
  return out;
}

std::optional<std::uint64_t> grand_total_of(const std::vector<GpuRuntimeArtifact>& artifacts) {
  std::uint64_t total = 0;
  for (const auto& row : artifacts) {
    if (row.size > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += row.size;
  }
  return total;
}

}  // namespace kelo::artifacts
