/*
 * Writes a download to disk while hashing it, and starts a background data sync whenever enough
 * new bytes have piled up. The file size, the mark of the last sync and the running digest move
 * forward together in write(). A resumed file needs open, then hash_existing, then the writes, and
 * sync and finish_digest come last.
 */
#include "artifacts/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engines/support/model_verification.h"
#include "util/os_error.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

util::Result<PartialFile> PartialFile::open(const fs::path& path, Mode mode, util::Runtime* runtime,
                                            const settings::FileFaultHook& faults) {
  if (int error = injected_fault(faults, settings::FileOp::Open, path)) {
    return util::fail(util::os_error_text(error));
  }
  auto digest = util::Sha256::create();
  if (!digest) return util::fail(digest.error());
  // Append keeps the bytes of an earlier run, truncate starts over. The digest is new in both
  // modes, so after an append open hash_existing must run before the first write.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::kAppend ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return util::fail(util::last_os_error_text());
  struct stat info {};
  const std::uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return PartialFile(fd, path, std::move(digest).value(), runtime, faults, size);
}

// Leaves -1 behind, so the destructor of the moved-from object does not close the descriptor now
// owned here.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      digest_(std::move(other.digest_)),
      runtime_(other.runtime_),
      faults_(std::move(other.faults_)),
      size_(other.size_),
      synced_mark_(other.synced_mark_),
      sync_behind_(std::move(other.sync_behind_)) {}

PartialFile::~PartialFile() { close(); }

void PartialFile::close() {
  // The descriptor stays open until no sync behind the writer can still use it.
  wait_for_sync_behind();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Status PartialFile::hash_existing(std::uint64_t length) {
  // Reads through the path, as the descriptor is open for writing only.
  return engines::sha256_update_from_file(digest_, path_, length);
}

util::Status PartialFile::write(std::string_view chunk) {
  if (int error = injected_fault(faults_, settings::FileOp::Write, path_)) {
    return util::fail(util::os_error_text(error));
  }
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    if (written == 0) return util::fail("failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  // Hashed once the whole chunk is written. After a failure midway, size_ counts bytes the digest
  // lacks, so the digest no longer describes the file.
  digest_.update(chunk);
  // The mark starts at the size found on opening: a file resumed at 10 MiB begins its first sync
  // once it reaches 26 MiB.
  if (size_ - synced_mark_ >= kSyncBehindBytes) sync_behind();
  return util::ok_status();
}

// While a sync is still running the mark stays where it is, so the next write tries again.
void PartialFile::sync_behind() {
  // One sync at a time, and the writer never waits for it; a failure is left to the final fsync,
  // which reports it.
  if (sync_behind_.valid() && !sync_behind_.ready()) return;
  wait_for_sync_behind();
  synced_mark_ = size_;
  // The job gets a copy of the descriptor and not this, so the object can be moved while a sync
  // runs.
  const int fd = fd_;
  if (runtime_ == nullptr) {
    (void)::fdatasync(fd);
    return;
  }
  sync_behind_ = runtime_->spawn_blocking("Partial artifact sync", [fd] { (void)::fdatasync(fd); });
}

void PartialFile::wait_for_sync_behind() {
  if (!sync_behind_.valid()) return;
  (void)sync_behind_.wait();
  sync_behind_ = {};
}

util::Status PartialFile::sync() {
  wait_for_sync_behind();
  if (int error = injected_fault(faults_, settings::FileOp::Flush, path_)) {
    return util::fail(util::os_error_text(error));
  }
  if (::fsync(fd_) != 0) return util::fail(util::last_os_error_text());
  return util::ok_status();
}

}  // namespace kelo::artifacts
