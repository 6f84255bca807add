// The open partial file of a download: written in place, chunk by chunk, with the SHA-256 of its
// whole content kept up to date as bytes are written, so the finished file needs no second read.
// Written bytes are synced to the disk behind the writer, on the blocking pool, every 16 MiB, so
// the final sync only has the last stretch left and takes about as long for a large file as for a
// small one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/secure_file.h"
#include "util/result.h"
#include "util/runtime.h"
#include "util/sha256.h"

namespace kelo::artifacts {

class PartialFile {
 public:
  enum class Mode { kAppend, kTruncate };

  // Opens (creating it when missing) in the given mode; the error is the system's text.
  // `runtime` runs the syncs behind the writer; without one they run inline.
  static util::Result<PartialFile> open(const std::filesystem::path& path, Mode mode,
                                        util::Runtime* runtime,
                                        const settings::FileFaultHook& faults = {});
  static constexpr std::uint64_t kSyncBehindBytes = 16 * 1048576;
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Hashes the bytes already in the file (a resumed download's), read from disk once.
  util::Status hash_existing(std::uint64_t length);
  // Writes the whole chunk, then hashes it; the error is the system's text.
  util::Status write(std::string_view chunk);
  // fsync; the error is the system's text.
  util::Status sync();
  void close();
  // The digest of everything written and hashed; ends the hash.
  std::string finish_digest() { return digest_.finish_hex(); }

 private:
  PartialFile(int fd, std::filesystem::path path, util::Sha256 digest, util::Runtime* runtime,
              const settings::FileFaultHook& faults, std::uint64_t size)
      : fd_(fd),
        path_(std::move(path)),
        digest_(std::move(digest)),
        runtime_(runtime),
        faults_(faults),
        size_(size),
        synced_mark_(size) {}
  void sync_behind();
  void wait_for_sync_behind();

  int fd_ = -1;
  std::filesystem::path path_;
  util::Sha256 digest_;
  util::Runtime* runtime_ = nullptr;
  settings::FileFaultHook faults_;
  std::uint64_t size_ = 0;         // bytes in the file
  std::uint64_t synced_mark_ = 0;  // size when the last sync behind the writer began
  util::JobHandle<void> sync_behind_;
};

}  // namespace kelo::artifacts
