// What makes a CUDA runtime usable: the file tables, the presence rule of one file, the search of
// the system's library folders for NVIDIA's libraries and the driver, the three-way answer of where
// NVIDIA's libraries come from, the installed test and the one-line source label of the diagnostic
// report. Only metadata is read; nothing is created, changed or deleted, and every loop stops at
// the first decisive name. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::artifacts {

// The program and libraries of the sherpa-onnx GPU build, as the Parakeet engine looks for them.
const std::vector<std::string>& SHERPA_CUDA_FILES();
const std::vector<std::string>& CUBLAS_RUNTIME_FILES();
const std::vector<std::string>& CUFFT_RUNTIME_FILES();
const std::vector<std::string>& CUDNN_RUNTIME_FILES();
// The CUDA runtime and cuRAND, which ONNX Runtime's CUDA provider loads besides the three above.
const std::vector<std::string>& CUDART_RUNTIME_FILES();
const std::vector<std::string>& CURAND_RUNTIME_FILES();
// The engine files that must lie in the GPU bin folder (no whisper.cpp CUDA build on Linux).
const std::vector<std::string>& GPU_ENGINE_FILES();
// The nine NVIDIA libraries: cuBLAS, cuBLASLt, cuFFT, the four cuDNN libraries, the CUDA runtime
// and cuRAND.
const std::vector<std::string>& REQUIRED_NVIDIA_DLLS();

// The NVIDIA driver's own library: without it no CUDA runtime is usable, wherever it lies.
inline constexpr std::string_view kNvidiaDriverLibrary = "libcuda.so.1";

// The two tables the tests below use; the product's by default.
struct GpuRuntimeFiles {
  std::vector<std::string> engine_files = GPU_ENGINE_FILES();
  std::vector<std::string> nvidia_files = REQUIRED_NVIDIA_DLLS();
};

enum class NvidiaRuntimeStatus { Managed, System, Missing };

// True unless folder/name can be stat'ed (links followed) as a regular file longer than zero.
bool runtime_file_missing(const std::filesystem::path& folder, std::string_view name);

// True when any engine file of the table is missing from bin (by the rule above).
bool engine_file_missing(const std::filesystem::path& bin, const GpuRuntimeFiles& files);
// True when the path's own metadata can be read (lstat(2); a dangling link counts).
bool can_examine(const std::filesystem::path& path);

// The first folder of the search that holds the name (present by the rule above).
bool found_in_library_search(const std::vector<std::filesystem::path>& search,
                             std::string_view name);
bool nvidia_driver_present(const std::vector<std::filesystem::path>& search);

// The driver and every NVIDIA library found in the search folders (not necessarily one folder).
bool nvidia_runtime_on_path(const std::vector<std::filesystem::path>& search,
                            const GpuRuntimeFiles& files = {});

// Managed: all NVIDIA libraries in the bin folder; System: found through the search; else Missing.
NvidiaRuntimeStatus classify_nvidia_runtime(const std::filesystem::path& bin,
                                            const std::vector<std::filesystem::path>& search,
                                            const GpuRuntimeFiles& files = {});

// Provider exactly "cuda", every engine file in the bin folder, the driver in the search, and the
// NVIDIA libraries not Missing.
bool gpu_runtime_installed(const std::filesystem::path& bin, std::string_view provider,
                           const std::vector<std::filesystem::path>& search,
                           const GpuRuntimeFiles& files = {});
// The same with the system's library search as it is now.
bool gpu_runtime_installed(const std::filesystem::path& bin, std::string_view provider);

// "Incomplete/Missing", "Kelo-managed NVIDIA runtime", "System NVIDIA runtime (library search
// path)" or "Missing NVIDIA dependencies" (also without the driver).
std::string describe_cuda_runtime_source(const std::filesystem::path& bin,
                                         const std::vector<std::filesystem::path>& search,
                                         const GpuRuntimeFiles& files = {});
std::string describe_cuda_runtime_source(const std::filesystem::path& bin);

// <local data>/binaries/<provider>, and its bin folder.
std::filesystem::path gpu_directory(const std::filesystem::path& local_data_dir,
                                    std::string_view provider);
std::filesystem::path gpu_bin_directory(const std::filesystem::path& local_data_dir,
                                        std::string_view provider);

}  // namespace kelo::artifacts
