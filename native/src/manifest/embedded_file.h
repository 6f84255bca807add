// One file packed into the program at build time.
#pragma once

#include <cstddef>

namespace kelo::manifest {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
};

// The page files of src/, each one complete Brotli stream.
extern const EmbeddedFile kEmbeddedPages[];
extern const std::size_t kEmbeddedPages_count;
// The icons, raw.
extern const EmbeddedFile kEmbeddedIcons[];
extern const std::size_t kEmbeddedIcons_count;

}  // namespace kelo::manifest
