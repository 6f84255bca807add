// The folders where the dynamic loader looks for a library, as one ordered list: the absolute
// entries of LD_LIBRARY_PATH, the folders of /etc/ld.so.conf (with its includes), then the standard
// folders. This list stands where a PATH search would on other systems; the runtime tests take it
// as an argument, so they stay pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::artifacts {

// The loader's trusted folders on x86-64 (multiarch first).
const std::vector<std::filesystem::path>& standard_library_folders();

// Entries separated by ':' or ';'; empty and relative entries are dropped (the loader would read
// them against the working folder).
std::vector<std::filesystem::path> split_library_path(std::string_view value);

// The folders an ld.so.conf names: one or more per line (blanks, ',' or ':' between them), '#'
// comments, "include" lines with glob patterns (relative ones against the file's folder), "hwcap"
// lines ignored, only absolute folders kept. Includes nest at most 8 deep; unreadable files give
// nothing.
std::vector<std::filesystem::path> read_ld_so_conf(
    const std::filesystem::path& conf = "/etc/ld.so.conf");

// LD_LIBRARY_PATH entries, configured folders, standard folders, each folder once, in that order.
std::vector<std::filesystem::path> library_search_folders(
    const std::optional<std::string>& ld_library_path,
    const std::vector<std::filesystem::path>& configured,
    const std::vector<std::filesystem::path>& standard = standard_library_folders());

// The list for this process now: its LD_LIBRARY_PATH and the system's /etc/ld.so.conf.
std::vector<std::filesystem::path> current_library_search();

}  // namespace kelo::artifacts
