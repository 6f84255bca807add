// The file a downloaded update package is received into: created new (O_EXCL, mode 0600, never
// through a link) in the private updates folder, hashed with BLAKE2b-512 as it is written, and
// removed when dropped unless the installer has taken it over.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "artifacts/updater/minisign.h"
#include "util/result.h"

namespace kelo::artifacts {

// "$XDG_CACHE_HOME/com.kelo.app/updates" (or ~/.cache/...).
util::Result<std::filesystem::path> default_updates_folder();
// Creates the folder and its missing parents (0700), then checks that it is a real folder of this
// user and makes it private.
util::Status prepare_updates_folder(const std::filesystem::path& folder);

class PackageFile {
 public:
  // A fresh file "kelo-update-<version>-<random>.sh" in the folder. The version must be a checked
  // semantic version, so the name holds no path characters.
  static util::Result<PackageFile> create(const std::filesystem::path& folder,
                                          std::string_view version);
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // Writes the whole piece, then hashes it; the error is the system's text.
  util::Status write(std::string_view bytes);
  // Closes the file; the error is the system's text.
  util::Status close();
  // The BLAKE2b-512 of everything written; ends the hash.
  std::array<std::uint8_t, 64> finish_digest() { return digest_.finish(); }
  // From now on the file is the installer's: it is no longer removed.
  void keep() { kept_ = true; }

 private:
  PackageFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
  Blake2b512 digest_;
  std::uint64_t size_ = 0;
  bool kept_ = false;
};

}  // namespace kelo::artifacts
