// Every file that holds user data goes through write_secure_file: a temporary file beside the
// target, created exclusively with mode 0600, written, flushed to disk, then renamed over the
// target and the folder synced, so a reader sees the old or the new file and never a partial one.
// Temporaries left in the folder by a writer that was killed before its rename (their process is
// gone) are overwritten with zeros and removed the next time the folder is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelo::settings {

// The file operations a test can make fail (CI runs as root, so permissions cannot provoke errors).
enum class FileOp {
  CreateDirectory,  // creating a missing folder
  CreateTemp,       // exclusive creation of the temporary file
  Write,            // writing the bytes
  Flush,            // fsync of the temporary file
  Restrict,         // owner-only mode of the temporary file
  Replace,          // rename of the temporary file over the target
  Read,             // reading a whole file
  Rename,           // moving a file aside (quarantine, a backup) or into place
  Open,             // opening a file that is written in place (a partial download)
  Remove,           // removing a file
};

// Returns the errno to fail the operation on that path with, or 0 to let it run.
using FileFaultHook = std::function<int(FileOp op, const std::filesystem::path& path)>;

// What the hook answers for op on path; 0 when there is no hook (the product's case).
inline int injected_fault(const FileFaultHook& faults, FileOp op,
                          const std::filesystem::path& path) {
  return faults ? faults(op, path) : 0;
}

struct SecureFileOptions {
  FileFaultHook faults;
  // Called after the temporary file is complete and before it replaces the target; a test uses it
  // to simulate a crash at that moment.
  std::function<void(const std::filesystem::path& temp_path)> before_replace;
};

// Replaces `target` with `bytes` atomically, owner-only. Creates missing folders (mode 0700).
util::Status write_secure_file(const std::filesystem::path& target, std::string_view bytes,
                               const SecureFileOptions& options = {});

// Limits a file to its owner (mode 0600). A failure is logged by write_secure_file, never fatal.
util::Status restrict_to_owner(const std::filesystem::path& path, const FileFaultHook& faults = {});

// "." + file name + ".tmp-" + pid + "-" + nanoseconds since 1970 (0 for a clock before it).
std::string temporary_file_name(std::string_view file_name, std::uint64_t process_id,
                                unsigned __int128 nanoseconds);
// That name for this process, never the same twice within it.
std::string new_temporary_file_name(std::string_view file_name);

// A writer killed between creating its temporary and putting it in place leaves the temporary
// behind. Those in the folder whose process is gone are overwritten with zeros (they may hold keys
// the user has since cleared) and removed; one that is also another file's name (a hard link) is
// only removed. Every writer of temporaries of this name form runs it before it writes into a
// folder.
void remove_stale_temporaries(const std::filesystem::path& folder);

// Creates a folder and its missing parents; the folders it creates get mode 0700.
util::Status create_private_directories(const std::filesystem::path& folder,
                                        const FileFaultHook& faults = {});

// Reads a whole file; the error is the system's text ("<description> (os error N)").
util::Result<std::string> read_whole_file(const std::filesystem::path& path,
                                          const FileFaultHook& faults = {});

// Renames a file without ever replacing an existing `to` (EEXIST then); used to move a damaged file
// aside, where replacing would destroy an earlier preserved copy. The error is the system's text.
util::Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const FileFaultHook& faults = {});

}  // namespace kelo::settings
