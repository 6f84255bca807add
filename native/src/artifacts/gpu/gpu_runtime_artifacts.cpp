/*
 * Holds the table of archives and derives from it what an attempt needs: the file names a complete
 * runtime must have, the rows to fetch and their total size. The nvidia flag of a row steers both
 * the split of the file names and the choice of rows. The derivations take the table as a
 * parameter, so they work the same on a configured one.
 */
#include "artifacts/gpu/gpu_runtime_artifacts.h"

#include <limits>

namespace kelo::artifacts {

// NVIDIA's sizes and SHA-256 digests are those of its redistributable manifests (CUDA 11.8.0's,
// cuDNN 8.5.0.96's). The sherpa-onnx release publishes no digest for its GPU archive, so that row
// holds size 0 and no digest, which the job refuses before its first request of any row ("Pinned
// size for ... is zero"): nothing unverified is installed and nothing is downloaded in vain.
const std::vector<GpuRuntimeArtifact>& GPU_RUNTIME_ARTIFACTS() {
  // Rows are filled by position, so their values must follow the field order of
  // GpuRuntimeArtifact; the last value is the nvidia flag. The file lists are copied in when the
  // table is first built.
  static const std::vector<GpuRuntimeArtifact> table{
      {"Sherpa ONNX CUDA runtime",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/v1.13.4/"
       "sherpa-onnx-v1.13.4-linux-x64-gpu.tar.bz2",
       "", "sherpa-runtime.tar.bz2", 0, SHERPA_CUDA_FILES(), ArchiveLayout::kSherpaRelease, false},
      {"NVIDIA cuBLAS runtime",
       "https://developer.download.nvidia.com/compute/cuda/redist/libcublas/linux-x86_64/"
       "libcublas-linux-x86_64-11.11.3.6-archive.tar.xz",
       "045e6455c9f8789b1c7ced19957c7904d23c221f4d1d75bb574a2c856aebae98", "nvidia-cublas.tar.xz",
       500681532, CUBLAS_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
      {"NVIDIA cuFFT runtime",
       "https://developer.download.nvidia.com/compute/cuda/redist/libcufft/linux-x86_64/"
       "libcufft-linux-x86_64-10.9.0.58-archive.tar.xz",
       "eadca0b30a4a2c1f741fde88d6dd611604e488fdb51c676861eabc08d2c4612f", "nvidia-cufft.tar.xz",
       274730492, CUFFT_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
      {"NVIDIA cuDNN runtime",
       "https://developer.download.nvidia.com/compute/cudnn/redist/cudnn/linux-x86_64/"
       "cudnn-linux-x86_64-8.5.0.96_cuda11-archive.tar.xz",
       "5454a6fd94f008728caae9adad993c4e85ef36302e26bce43bea7d458a5e7b6d", "nvidia-cudnn.tar.xz",
       692647752, CUDNN_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
      {"NVIDIA CUDA runtime",
       "https://developer.download.nvidia.com/compute/cuda/redist/cuda_cudart/linux-x86_64/"
       "cuda_cudart-linux-x86_64-11.8.89-archive.tar.xz",
       "56129e0c42df03ecb50a7bb23fc3285fa39af1a818f8826b183cf793529098bb", "nvidia-cudart.tar.xz",
       913876, CUDART_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
      {"NVIDIA cuRAND runtime",
       "https://developer.download.nvidia.com/compute/cuda/redist/libcurand/linux-x86_64/"
       "libcurand-linux-x86_64-10.3.0.86-archive.tar.xz",
       "9d30be251c1a0463b52203f6514dac5062844c606d13e234d1386e80c83db279", "nvidia-curand.tar.xz",
       83523868, CURAND_RUNTIME_FILES(), ArchiveLayout::kRuntimeArchive, true},
  };
  return table;
}

GpuRuntimeFiles gpu_runtime_files_of(const std::vector<GpuRuntimeArtifact>& artifacts) {
  // Both lists start out explicitly empty, so only names from the given rows get in. The product's
  // table yields 4 engine names and 2 + 1 + 4 + 1 + 1 = 9 NVIDIA names.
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
    // A row is dropped only when both conditions hold: of the product's six rows, all six stay
    // without a system runtime, and just the sherpa-onnx row stays with one.
    if (!(system_runtime && row.nvidia)) out.push_back(row);
  }
  return out;
}

std::optional<std::uint64_t> grand_total_of(const std::vector<GpuRuntimeArtifact>& artifacts) {
  std::uint64_t total = 0;
  for (const auto& row : artifacts) {
    // Tested before adding, because unsigned addition would wrap silently. With total 10 below the
    // maximum, a size of 10 still fits and 11 gives no result. The five NVIDIA rows together come
    // to 1552497520 bytes.
    if (row.size > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += row.size;
  }
  return total;
}

}  // namespace kelo::artifacts
