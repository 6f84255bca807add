// ArtifactSpec: one pinned download, a file fixed in the program by its size and SHA-256. The
// engines' model tables hold them (they check the files before use) and the download engine
// (artifacts/) brings them to disk.
#pragma once

#include <cstdint>
#include <string>

namespace kelo::engines {

struct ArtifactSpec {
  std::string label;       // the name in every message: a file name or a display name
  std::string url;         // the pinned download location
  std::string sha256;      // 64 hexadecimal characters
  std::uint64_t size = 0;  // the exact size in bytes
};

}  // namespace kelo::engines
