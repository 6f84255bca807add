// Model files found where an engine looks for them but not used: a file placed by hand (or left by
// an older version) whose size or SHA-256 is not the pinned one. Each is logged once, WARN
// "Models", naming the file and why it is not used, and the diagnostic report lists those still on
// disk as they were. Such a file is never deleted: it is the user's, and a download replaces it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "util/guarded.h"

namespace kelo::engines {

struct RejectedModelFile {
  std::filesystem::path path;
  std::string reason;  // "its size is 1000 bytes, not the pinned 77691713 bytes"
};

class RejectedModelFiles {
 public:
  // Logs "Not using model file '{path}': {reason}; the file is kept" the first time this file, as
  // it is now on disk, is rejected for this reason.
  void note(const std::filesystem::path& path, std::string reason);
  // The noted files that are still on disk with the size and change time they had when noted.
  std::vector<RejectedModelFile> current() const;

 private:
  struct Entry {
    std::string reason;
    std::uint64_t size = 0;
    timespec changed{};
  };
  mutable util::Guarded<std::map<std::string, Entry>> files_{"rejected model files"};
};

// The process-wide record, created on first use and never destroyed.
RejectedModelFiles& rejected_model_files();

std::string model_size_mismatch(std::uint64_t found, std::uint64_t pinned);
std::string model_digest_mismatch(std::string_view found, std::string_view pinned);

}  // namespace kelo::engines
