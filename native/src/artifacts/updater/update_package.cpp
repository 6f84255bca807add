/*
 * Chooses and prepares the folder for update packages and writes a package into a newly created
 * file there. A PackageFile owns its descriptor and, until marked as kept, the file on disk:
 * destroying it removes the file, so an abandoned download leaves nothing behind. Each write also
 * feeds the digest, which makes a second read for hashing unnecessary.
 */
#include "artifacts/updater/update_package.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths.h"
#include "settings/secure_file.h"
#include "util/os_error.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

util::Result<fs::path> default_updates_folder() {
  auto cache = platform::user_cache_dir();
  if (!cache) return util::fail("Could not find the cache folder for update packages");
  return *cache / platform::kAppIdentifier / "updates";
}

util::Status prepare_updates_folder(const fs::path& folder) {
  if (auto made = settings::create_private_directories(folder); !made) {
    return util::fail("Failed to create the updates folder \"" + folder.string() +
                      "\": " + made.error());
  }
  return platform::ensure_private_folder(folder);
}

util::Result<PackageFile> PackageFile::create(const fs::path& folder, std::string_view version) {
  // Must come before randombytes_buf; calling it again after a successful start is harmless.
  if (sodium_init() < 0) return util::fail("libsodium could not be initialised");
  static constexpr char kHex[] = "0123456789abcdef";
  // A few tries in case a name is taken; O_EXCL never reuses a file someone left there.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    std::string name = "kelo-update-" + std::string(version) + "-";
    for (const unsigned char byte : random) {
      name += kHex[byte >> 4];
      name += kHex[byte & 0x0F];
    }
    name += ".sh";
    fs::path path = folder / name;
    // Mode 0600 gives no execute permission, which is enough for a script passed to a shell as an
    // argument. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PackageFile(fd, std::move(path));
    // Only a taken name is worth another try; other errors would come back with any name.
    if (errno != EEXIST) {
      return util::fail("Failed to create the update package file \"" + path.string() +
                        "\": " + util::last_os_error_text());
    }
  }
  return util::fail("Failed to create the update package file in \"" + folder.string() +
                    "\": every name tried was taken");
}

// The source is left with no descriptor, an empty path and `kept_` set, so its destructor neither
// closes nor deletes what now belongs to the new object.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      digest_(std::move(other.digest_)),
      size_(other.size_),
      kept_(std::exchange(other.kept_, true)) {
  other.path_.clear();
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

util::Status PackageFile::write(std::string_view bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // One call may take only part of the bytes, so the loop goes on with the remainder, and a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::last_os_error_text());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Reached only when the whole piece is written. After a failure the file may hold bytes that the
  // digest and size do not count.
  digest_.update(bytes);
  size_ += bytes.size();
  return {};
}

util::Status PackageFile::close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so neither a second call nor the destructor closes the number again,
  // when it might belong to another file.
  const int fd = std::exchange(fd_, -1);
  // On Linux the descriptor is released even when close reports EINTR, so that case counts as
  // closed and is not retried.
  if (::close(fd) != 0 && errno != EINTR) return util::fail(util::last_os_error_text());
  return {};
}

}  // namespace kelo::artifacts
