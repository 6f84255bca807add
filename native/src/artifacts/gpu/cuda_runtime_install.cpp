/*
 * Replaces an installed runtime folder with one unpacked from archives, so that a failure while
 * unpacking or checking leaves the installed one alone. Everything is first extracted into the
 * request's own extraction folder and checked there. Only then is the old folder renamed to a
 * backup, the new one renamed into place, and the backup removed. If the second rename fails, the
 * backup is moved back.
 */
#include "artifacts/gpu/cuda_runtime_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "diagnostics/logger.h"
#include "util/os_error.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

// Returns 0 or an errno. A rename cannot cross file systems, so the extraction folder and gpu_dir
// must share one.
int rename_folder(const fs::path& from, const fs::path& to, const FileFaultHook& faults) {
  if (const int injected = injected_fault(faults, FileOp::Rename, from); injected != 0)
    return injected;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Makes a folder's entries durable; failures only cost durability, never the installation.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Returns 0 or an error number; after a failure part of the tree may already be gone.
int remove_folder_tree(const fs::path& folder, const FileFaultHook& faults) {
  if (!can_examine(folder)) return ENOENT;
  if (const int injected = injected_fault(faults, FileOp::Remove, folder); injected != 0)
    return injected;
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ec.value();
}

util::Status install_cuda_runtime(const CudaInstallRequest& request) {
  const fs::path new_bin = request.extract_dir / "bin";
  int error = injected_fault(request.faults, FileOp::CreateDirectory, new_bin);
  if (error == 0) {
    std::error_code ec;
    fs::create_directories(new_bin, ec);
    error = ec.value();
  }
  if (error != 0) {
    return util::fail("Failed to create extraction directory: " + util::os_error_text(error));
  }

  // One budget object serves the whole loop instead of a new one for each archive.
  UnpackBudget budget{request.max_unpacked_bytes, 0};
  for (const auto& input : request.archives) {
    if (auto extracted =
            extract_runtime_archive(input.archive, new_bin, input.wanted, input.layout, budget);
        !extracted) {
      return extracted;
    }
  }

  // The last check before gpu_dir is touched; a failure up to here leaves the installed runtime as
  // it was.
  if (engine_file_missing(new_bin, request.files) ||
      classify_nvidia_runtime(new_bin, request.library_search, request.files) ==
          NvidiaRuntimeStatus::Missing) {
    return util::fail("Verified CUDA archive does not contain the required runtime files");
  }
  sync_folder(new_bin);

  const fs::path installed = request.gpu_dir / "bin";
  const fs::path backup = request.gpu_dir / ".bin.previous";
  // A backup can be left over when the cleanup at the end of an earlier call failed. It has to go,
  // because a folder cannot be renamed onto one that is not empty.
  if (can_examine(backup)) {
    if (const int removed = remove_folder_tree(backup, request.faults); removed != 0) {
      return util::fail("Failed to clear stale CUDA backup: " + util::os_error_text(removed));
    }
  }
  // Tells the failure path whether there is an old folder to put back; on a first installation
  // there is none.
  bool moved_old = false;
  if (can_examine(installed)) {
    if (const int staged = rename_folder(installed, backup, request.faults); staged != 0) {
      return util::fail("Failed to stage existing CUDA runtime: " + util::os_error_text(staged));
    }
    moved_old = true;
  }
  // Between the two renames gpu_dir has no bin folder.
  if (const int swapped = rename_folder(new_bin, installed, request.faults); swapped != 0) {
    // Passes an empty hook so that a fault injected into the swap does not hit the restore as
    // well. Its result is dropped, and the caller gets the error of the swap.
    if (moved_old) (void)rename_folder(backup, installed, {});
    sync_folder(request.gpu_dir);
    return util::fail("Failed to install CUDA runtime: " + util::os_error_text(swapped));
  }
  sync_folder(request.gpu_dir);
  if (moved_old) {
    // Only a warning, since the new runtime is already in place; the next installation clears the
    // leftover before it starts its own swap.
    if (const int removed = remove_folder_tree(backup, request.faults); removed != 0) {
      diagnostics::log_warn("GPU", "CUDA update succeeded but old backup cleanup failed: " +
                                       util::os_error_text(removed));
    }
  }
  return util::ok_status();
}

}  // namespace kelo::artifacts
