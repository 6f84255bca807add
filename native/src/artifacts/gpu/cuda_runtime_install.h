// Turning the verified archives into the installed runtime: the wanted files are unpacked into a
// new bin folder inside the attempt's extraction folder, the result is checked for completeness,
// and the installed bin folder of the GPU folder is replaced with a backup (".bin.previous") that
// is put back when the replacement fails. Runs on the install worker while both engine servers are
// stopped; blocking, not cancellable, no progress.
#pragma once

#include <filesystem>
#include <vector>

#include "artifacts/artifact_files.h"
#include "artifacts/gpu/gpu_runtime_artifacts.h"
#include "artifacts/gpu/runtime_archive.h"
#include "util/result.h"

namespace kelo::artifacts {

struct RuntimeArchiveInput {
  std::filesystem::path archive;
  std::vector<std::string> wanted;
  ArchiveLayout layout = ArchiveLayout::kRuntimeArchive;
};

struct CudaInstallRequest {
  std::vector<RuntimeArchiveInput> archives;          // in table order
  GpuRuntimeFiles files;                              // what a complete runtime holds
  std::vector<std::filesystem::path> library_search;  // as read when the download began
  std::filesystem::path extract_dir;
  std::filesystem::path gpu_dir;
  // What the unpacked files of all archives may take together.
  std::uint64_t max_unpacked_bytes = kMaxUnpackedRuntimeBytes;
  // Test seam: Rename is asked with the folder being moved, Remove with the folder being deleted,
  // CreateDirectory with the new bin folder.
  FileFaultHook faults;
};

// The texts of the extraction, "Failed to create extraction directory: {e}", "Verified CUDA
// archive does not contain the required runtime files", "Failed to clear stale CUDA backup: {e}",
// "Failed to stage existing CUDA runtime: {e}", "Failed to install CUDA runtime: {e}".
util::Status install_cuda_runtime(const CudaInstallRequest& request);

// remove_all of a folder with its contents: 0, or the errno of the first failure (ENOENT when the
// folder is not there).
int remove_folder_tree(const std::filesystem::path& folder, const FileFaultHook& faults = {});

}  // namespace kelo::artifacts
