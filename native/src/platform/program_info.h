// What a program file needs from the system to start: the shared libraries it names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelo::platform {

// The shared libraries the program asks the loader for by name (for an ELF file: its DT_NEEDED
// entries, e.g. "libwhisper.so.1"); empty for a program linked without them. An error for a file
// that is not a program of this platform.
util::Result<std::vector<std::string>> required_shared_libraries(
    const std::filesystem::path& program);

}  // namespace kelo::platform
