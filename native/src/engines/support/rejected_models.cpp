/*
 * Remembers refused model files in one map from path to reason, size and modification time. note()
 * adds or updates an entry and logs it; current() stats each path again and returns the entries
 * that still match, under the same lock. The text builders at the end word the size and digest
 * reasons.
 */
#include "engines/support/rejected_models.h"

#include "diagnostics/logger.h"
#include "util/utf8_lossy.h"

namespace kelo::engines {
namespace fs = std::filesystem;

namespace {

// Follows symbolic links; a missing path or a directory gives false.
bool stat_regular(const fs::path& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void RejectedModelFiles::note(const fs::path& path, std::string reason) {
  struct stat info {};
  if (!stat_regular(path, info)) return;
  const Entry entry{std::move(reason), static_cast<std::uint64_t>(info.st_size), info.st_mtim};
  {
    auto files = files_.lock();
    auto [it, added] = files->try_emplace(path.native(), entry);
    // A repeat with the same reason, size and time stays silent; if one of them differs, the entry
    // is replaced and logged again.
    if (!added) {
      const Entry& known = it->second;
      if (known.reason == entry.reason && known.size == entry.size &&
          same_time(known.changed, entry.changed)) {
        return;
      }
      it->second = entry;
    }
  }
  // The lock is released by now, so a slow log write holds up no other caller.
  diagnostics::log_warn("Models", "Not using model file '" + util::to_valid_utf8(path.native()) +
                                      "': " + entry.reason + "; the file is kept");
}

std::vector<RejectedModelFile> RejectedModelFiles::current() const {
  std::vector<RejectedModelFile> out;
  auto files = files_.lock();
  for (const auto& [path, entry] : *files) {
    struct stat info {};
    // A changed or missing file is only left out of the result; its entry stays in the map.
    if (!stat_regular(path, info) || static_cast<std::uint64_t>(info.st_size) != entry.size ||
        !same_time(info.st_mtim, entry.changed)) {
      continue;
    }
    out.push_back({fs::path(path), entry.reason});
  }
  return out;
}

RejectedModelFiles& rejected_model_files() {
  static RejectedModelFiles* record = new RejectedModelFiles();
  return *record;
}

std::string model_size_mismatch(std::uint64_t found, std::uint64_t pinned) {
  return "its size is " + std::to_string(found) + " bytes, not the pinned " +
         std::to_string(pinned) + " bytes";
}

std::string model_digest_mismatch(std::string_view found, std::string_view pinned) {
  return "its SHA-256 is " + std::string(found) + ", not the pinned " + std::string(pinned);
}

}  // namespace kelo::engines
