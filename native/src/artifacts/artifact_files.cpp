/*
 * Checks pinned files on disk and puts verified downloads in place. Inspection validates the pin,
 * then compares kind and size, and hashes only a file that passes both. Installation works by
 * renames, keeping the old file as a backup until the new one stands, and relies on the caller
 * having verified the partial file. The hashing and the worker form of the installation hand a job
 * to the runtime and wait for it, so their callers block until it ends.
 */
#include "artifacts/artifact_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engines/support/model_verification.h"
#include "util/os_error.h"
#include "util/sha256.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

// stat follows symbolic links and any failure counts as absent, so a dangling link or an
// unreachable path gives false.
bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// unlink(2), or the errno of its failure (0 on success; ENOENT counts as success).
int unlink_path(const fs::path& path, const FileFaultHook& faults) {
  // An injected fault takes the place of the real call, so the file stays untouched.
  int error = injected_fault(faults, FileOp::Remove, path);
  if (error == 0 && ::unlink(path.c_str()) != 0) error = errno;
  return error == ENOENT ? 0 : error;
}

// rename(2), or the errno of its failure (0 on success).
int rename_path(const fs::path& from, const fs::path& to, const FileFaultHook& faults) {
  if (int error = injected_fault(faults, FileOp::Rename, from)) return error;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The folder's entry for the new file reaches the disk; a failure changes nothing that follows.
void sync_folder(const fs::path& folder) {
  // A destination without a folder part has an empty parent path, which means the current
  // directory.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

util::Result<std::string> compute_artifact_sha256(util::Runtime& runtime, const fs::path& path) {
  auto job = runtime.spawn_blocking("Artifact verification",
                                    [path] { return engines::sha256_file_hex(path); });
  auto outcome = job.wait();
  // Two results are nested: the outer one says whether the job ran to its end, the inner one
  // carries the outcome of the hashing.
  if (!outcome) return util::fail(outcome.error());
  return std::move(outcome).value();
}

util::Result<bool> inspect_installed_artifact(util::Runtime& runtime, const fs::path& path,
                                              const ArtifactSpec& spec) {
  if (auto valid = validate_artifact_spec(spec); !valid) return util::fail(valid.error());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Kept at once, because the calls that build the message may change errno.
    const int error = errno;
    if (error == ENOENT) return false;
    return util::fail("Failed to inspect artifact '" + display_path(path) +
                      "': " + util::os_error_text(error));
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != spec.size) {
    return false;
  }
  auto digest = compute_artifact_sha256(runtime, path);
  if (!digest) return util::fail(digest.error());
  return util::same_hex_digest(*digest, spec.sha256);
}

util::Status remove_file_if_present(const fs::path& path, const FileFaultHook& faults) {
  const int error = unlink_path(path, faults);
  if (error == 0) return util::ok_status();
  return util::fail("Failed to remove '" + display_path(path) + "': " + util::os_error_text(error));
}

util::Status discard_cancelled_partial(const fs::path& partial, std::string_view label,
                                       const FileFaultHook& faults) {
  if (auto removed = remove_file_if_present(partial, faults); !removed) {
    return util::fail("Download of '" + std::string(label) + "' was cancelled; " + removed.error());
  }
  return util::ok_status();
}

// rename(2) cannot cross file systems, so the partial file must be on the destination's volume.
// For "model.bin" the backup is "model.bin.previous".
util::Status install_verified_artifact(const fs::path& partial, const fs::path& destination,
                                       const FileFaultHook& faults) {
  auto name = artifact_file_name(destination);
  if (!name) return util::fail(name.error());
  const fs::path backup = destination.parent_path() / (*name + ".previous");

  if (metadata_readable(backup)) {
    if (int error = unlink_path(backup, faults)) {
      return util::fail("Failed to remove stale artifact backup '" + display_path(backup) +
                        "': " + util::os_error_text(error));
    }
  }
  bool staged = false;
  if (metadata_readable(destination)) {
    if (int error = rename_path(destination, backup, faults)) {
      return util::fail("Failed to stage previous artifact '" + display_path(destination) +
                        "': " + util::os_error_text(error));
    }
    staged = true;
  }
  if (int error = rename_path(partial, destination, faults)) {
    // The result of the rollback is dropped, so the caller hears why the installation itself
    // failed; the partial file stays where it was.
    if (staged) (void)rename_path(backup, destination, faults);
    return util::fail("Failed to install verified artifact '" + display_path(destination) +
                      "': " + util::os_error_text(error));
  }
  // The new file is already in place, so a backup that cannot be deleted does not fail the
  // installation; the next one tries to remove it first.
  if (staged) (void)unlink_path(backup, faults);
  sync_folder(destination.parent_path());
  return util::ok_status();
}

util::Status install_artifact_in_worker(util::Runtime& runtime, const fs::path& partial,
                                        const fs::path& destination, const FileFaultHook& faults) {
  auto job = runtime.spawn_blocking("Artifact installation", [partial, destination, faults] {
    return install_verified_artifact(partial, destination, faults);
  });
  auto outcome = job.wait();
  if (!outcome) return util::fail(outcome.error());
  return std::move(outcome).value();
}

}  // namespace kelo::artifacts
