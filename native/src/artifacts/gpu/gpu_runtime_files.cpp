/*
 * Decides from file metadata whether a CUDA runtime is usable and where its NVIDIA libraries come
 * from. Everything rests on one test, whether a name is a non-empty regular file in a folder,
 * applied to the bin folder or to each folder of the library search. Engine files count only in
 * the bin folder and the driver only in the search, while the NVIDIA libraries may come from
 * either. No library is loaded, so a file's content is not judged.
 */
#include "artifacts/gpu/gpu_runtime_files.h"

#include <sys/stat.h>

#include "artifacts/gpu/library_search.h"
#include "engines/parakeet/parakeet_engine_config.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

const std::vector<std::string>& SHERPA_CUDA_FILES() {
  static const std::vector<std::string> files{
      std::string(engines::kSherpaServerProgram), std::string(engines::kOnnxRuntimeLibrary),
      std::string(engines::kOnnxRuntimeCudaLibrary), "libonnxruntime_providers_shared.so"};
  return files;
}

const std::vector<std::string>& CUBLAS_RUNTIME_FILES() {
  static const std::vector<std::string> files{"libcublas.so.11", "libcublasLt.so.11"};
  return files;
}

const std::vector<std::string>& CUFFT_RUNTIME_FILES() {
  static const std::vector<std::string> files{"libcufft.so.10"};
  return files;
}

const std::vector<std::string>& CUDNN_RUNTIME_FILES() {
  static const std::vector<std::string> files{"libcudnn.so.8", "libcudnn_adv_infer.so.8",
                                              "libcudnn_cnn_infer.so.8", "libcudnn_ops_infer.so.8"};
  return files;
}

const std::vector<std::string>& CUDART_RUNTIME_FILES() {
  static const std::vector<std::string> files{"libcudart.so.11.0"};
  return files;
}

const std::vector<std::string>& CURAND_RUNTIME_FILES() {
  static const std::vector<std::string> files{"libcurand.so.10"};
  return files;
}

const std::vector<std::string>& GPU_ENGINE_FILES() { return SHERPA_CUDA_FILES(); }

const std::vector<std::string>& REQUIRED_NVIDIA_DLLS() {
  // The lambda runs once, at first use, and joins the five tables into nine names, cuBLAS first
  // and cuRAND last.
  static const std::vector<std::string> files = [] {
    std::vector<std::string> all;
    for (const auto* table :
         {&CUBLAS_RUNTIME_FILES(), &CUFFT_RUNTIME_FILES(), &CUDNN_RUNTIME_FILES(),
          &CUDART_RUNTIME_FILES(), &CURAND_RUNTIME_FILES()}) {
      all.insert(all.end(), table->begin(), table->end());
    }
    return all;
  }();
  return files;
}

bool runtime_file_missing(const fs::path& folder, std::string_view name) {
  struct stat info {};
  const fs::path path = folder / name;
  // stat follows symbolic links, so a versioned name linking to a real library passes and a
  // dangling link is missing. Any other stat failure counts as missing too.
  if (::stat(path.c_str(), &info) != 0) return true;
  return !S_ISREG(info.st_mode) || info.st_size <= 0;
}

// The first folder with a usable file settles it; an empty file in an earlier folder does not hide
// a good one later. An empty search finds nothing.
bool found_in_library_search(const std::vector<fs::path>& search, std::string_view name) {
  for (const auto& folder : search) {
    if (!runtime_file_missing(folder, name)) return true;
  }
  return false;
}

bool nvidia_driver_present(const std::vector<fs::path>& search) {
  return found_in_library_search(search, kNvidiaDriverLibrary);
}

bool nvidia_runtime_on_path(const std::vector<fs::path>& search, const GpuRuntimeFiles& files) {
  if (!nvidia_driver_present(search)) return false;
  // Each name is searched for on its own, so the libraries may be spread over several folders.
  // With an empty list the driver alone is enough.
  for (const auto& name : files.nvidia_files) {
    if (!found_in_library_search(search, name)) return false;
  }
  return true;
}

NvidiaRuntimeStatus classify_nvidia_runtime(const fs::path& bin,
                                            const std::vector<fs::path>& search,
                                            const GpuRuntimeFiles& files) {
  // The two sources are not mixed: if the bin folder holds eight of nine libraries, the search
  // must provide all nine, not just the ninth. An empty list counts as Managed. Managed says
  // nothing about the driver, so callers test that separately.
  for (const auto& name : files.nvidia_files) {
    if (runtime_file_missing(bin, name)) {
      return nvidia_runtime_on_path(search, files) ? NvidiaRuntimeStatus::System
                                                   : NvidiaRuntimeStatus::Missing;
    }
  }
  return NvidiaRuntimeStatus::Managed;
}

bool engine_file_missing(const fs::path& bin, const GpuRuntimeFiles& files) {
  for (const auto& name : files.engine_files) {
    if (runtime_file_missing(bin, name)) return true;
  }
  return false;
}

// lstat does not follow links, so a dangling link still counts as present. Every failure gives
// false, not only a path that is absent, and the clean-up then stops trying.
bool can_examine(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool gpu_runtime_installed(const fs::path& bin, std::string_view provider,
                           const std::vector<fs::path>& search, const GpuRuntimeFiles& files) {
  if (provider != "cuda") return false;
  if (engine_file_missing(bin, files)) return false;
  // Needed before the classification, which would report Managed for a full bin folder even
  // without a driver.
  if (!nvidia_driver_present(search)) return false;
  return classify_nvidia_runtime(bin, search, files) != NvidiaRuntimeStatus::Missing;
}

bool gpu_runtime_installed(const fs::path& bin, std::string_view provider) {
  return gpu_runtime_installed(bin, provider, current_library_search());
}

std::string describe_cuda_runtime_source(const fs::path& bin, const std::vector<fs::path>& search,
                                         const GpuRuntimeFiles& files) {
  if (engine_file_missing(bin, files)) return "Incomplete/Missing";
  if (!nvidia_driver_present(search)) return "Missing NVIDIA dependencies";
  switch (classify_nvidia_runtime(bin, search, files)) {
    case NvidiaRuntimeStatus::Managed:
      return "Kelo-managed NVIDIA runtime";
    case NvidiaRuntimeStatus::System:
      return "System NVIDIA runtime (library search path)";
    // Leaves the switch for the final return, which gives the same text as an absent driver.
    case NvidiaRuntimeStatus::Missing:
      break;
  }
  return "Missing NVIDIA dependencies";
}

std::string describe_cuda_runtime_source(const fs::path& bin) {
  // Tested ahead of the full description so that the library search is read only when the engine
  // files are complete.
  if (engine_file_missing(bin, {})) return "Incomplete/Missing";
  return describe_cuda_runtime_source(bin, current_library_search());
}

// The provider becomes a folder name as it is: "/data" and "cuda" give "/data/binaries/cuda", with
// the libraries in "/data/binaries/cuda/bin". Deletion removes the former, the installed check
// looks in the latter.
fs::path gpu_directory(const fs::path& local_data_dir, std::string_view provider) {
  return local_data_dir / "binaries" / provider;
}

fs::path gpu_bin_directory(const fs::path& local_data_dir, std::string_view provider) {
  return gpu_directory(local_data_dir, provider) / "bin";
}

}  // namespace kelo::artifacts
