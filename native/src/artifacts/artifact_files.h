// The file work of a pinned download: the SHA-256 check of a file on disk, the test whether a
// destination already holds the pinned file, removals, and the installation of a verified partial
// file with a backup and rollback. The whole-file hashing and the installation run as jobs of the
// runtime's blocking pool ("Artifact verification", "Artifact installation").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "artifacts/artifact_spec.h"
#include "settings/secure_file.h"
#include "util/result.h"
#include "util/runtime.h"

namespace kelo::artifacts {

// A test seam: fails a rename, a removal, the partial file's open, write or sync with an errno.
using settings::FileFaultHook;
using settings::FileOp;
using settings::injected_fault;

// The file's SHA-256 as 64 lower-case hexadecimal characters, hashed on the blocking pool; the
// messages of sha256_file_hex, or "Artifact verification worker failed: {reason}".
util::Result<std::string> compute_artifact_sha256(util::Runtime& runtime,
                                                  const std::filesystem::path& path);

// True when the path holds a regular file of the pinned size and digest (letter case ignored).
// Missing, another kind of file or another length: false without reading the file.
util::Result<bool> inspect_installed_artifact(util::Runtime& runtime,
                                              const std::filesystem::path& path,
                                              const ArtifactSpec& spec);

// unlink(2): a missing path is success, anything else (a directory included) "Failed to remove
// '{path}': {error}".
util::Status remove_file_if_present(const std::filesystem::path& path,
                                    const FileFaultHook& faults = {});

// Removes the partial file of a cancelled download; on failure "Download of '{label}' was
// cancelled; {removal message}".
util::Status discard_cancelled_partial(const std::filesystem::path& partial, std::string_view label,
                                       const FileFaultHook& faults = {});

// Moves the verified partial file onto the destination: a stale ".previous" backup is removed, the
// current file is moved to ".previous", the partial file takes its place (a failure moves the old
// file back), the backup is removed and the folder synced.
util::Status install_verified_artifact(const std::filesystem::path& partial,
                                       const std::filesystem::path& destination,
                                       const FileFaultHook& faults = {});

// install_verified_artifact on the blocking pool; "Artifact installation worker failed: {reason}"
// when the job dies.
util::Status install_artifact_in_worker(util::Runtime& runtime,
                                        const std::filesystem::path& partial,
                                        const std::filesystem::path& destination,
                                        const FileFaultHook& faults = {});

}  // namespace kelo::artifacts
