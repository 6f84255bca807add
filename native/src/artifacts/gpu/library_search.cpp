/*
 * Builds the ordered list of folders in which the loader would look for a library. LD_LIBRARY_PATH
 * and the ld.so.conf files are each parsed to absolute folders, then library_search_folders joins
 * them with the standard folders. Order matters, because a folder's place decides which copy of a
 * library is met first. Nothing here tests whether a listed folder exists.
 */
#include "artifacts/gpu/library_search.h"

#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "util/text_util.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

// The first file has depth 0, so depth 8 is still read and 9 is not; this also ends files that
// include each other.
constexpr int kMaxIncludeDepth = 8;

// Empty pieces are dropped: "a::b" split at ':' gives a and b.
std::vector<std::string> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of(separators, start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start) out.emplace_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void read_conf_into(const fs::path& conf, int depth, std::vector<fs::path>& out) {
  if (depth > kMaxIncludeDepth) return;
  std::ifstream in(conf);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const std::string_view text = util::trim_white_space(line);
    if (text.empty()) continue;
    const auto words = split_any(text, " \t");
    if (words.front() == "hwcap") continue;
    if (words.front() == "include") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        fs::path pattern = words[i];
        if (pattern.is_relative()) pattern = conf.parent_path() / pattern;
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
          for (std::size_t k = 0; k < found.gl_pathc; ++k) {
            // Read at the place of the include line, so the included folders keep their rank among
            // the others.
            read_conf_into(found.gl_pathv[k], depth + 1, out);
          }
        }
        ::globfree(&found);
      }
      continue;
    }
    for (const auto& folder : split_any(text, " \t,:")) {
      if (fs::path(folder).is_absolute()) out.emplace_back(folder);
    }
  }
}

}  // namespace

const std::vector<fs::path>& standard_library_folders() {
  static const std::vector<fs::path> folders{"/lib/x86_64-linux-gnu",
                                             "/usr/lib/x86_64-linux-gnu",
                                             "/lib64",
                                             "/usr/lib64",
                                             "/lib",
                                             "/usr/lib"};
  return folders;
}

std::vector<fs::path> split_library_path(std::string_view value) {
  std::vector<fs::path> out;
  for (const auto& entry : split_any(value, ":;")) {
    if (fs::path(entry).is_absolute()) out.emplace_back(entry);
  }
  return out;
}

std::vector<fs::path> read_ld_so_conf(const fs::path& conf) {
  std::vector<fs::path> out;
  read_conf_into(conf, 0, out);
  return out;
}

std::vector<fs::path> library_search_folders(const std::optional<std::string>& ld_library_path,
                                             const std::vector<fs::path>& configured,
                                             const std::vector<fs::path>& standard) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  auto add = [&](const fs::path& folder) {
    // Compared in normal form but kept as written, and the first one wins: /usr/lib/../lib64 after
    // /usr/lib64 is dropped. Links are not resolved, so /lib and /usr/lib both stay.
    if (seen.insert(folder.lexically_normal()).second) out.push_back(folder);
  };
  if (ld_library_path) {
    for (const auto& folder : split_library_path(*ld_library_path)) add(folder);
  }
  for (const auto& folder : configured) add(folder);
  for (const auto& folder : standard) add(folder);
  return out;
}

std::vector<fs::path> current_library_search() {
  const char* value = std::getenv("LD_LIBRARY_PATH");
  // An unset variable and an empty one both add no folders.
  return library_search_folders(value ? std::optional<std::string>(value) : std::nullopt,
                                read_ld_so_conf());
}

}  // namespace kelo::artifacts
