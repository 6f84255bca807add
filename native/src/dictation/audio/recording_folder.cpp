/*
 * Chooses the base folder for recordings, then creates the folder below it and refuses it unless
 * it proves private. The checks run after creation, so a folder that already existed is held to
 * the same rules as a new one.
 */
#include "dictation/audio/recording_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"
#include "settings/secure_file.h"
#include "util/os_error.h"

namespace kelo::dictation {
namespace {

namespace fs = std::filesystem;

// Empty when the entry is a real folder of this user.
std::string why_not_owned(const struct stat& info) {
  // A link shows up here only because the callers use lstat, which does not follow it.
  if (S_ISLNK(info.st_mode)) return "is a link";
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (info.st_uid != ::geteuid()) return "belongs to another user";
  return {};
}

}  // namespace

util::Result<fs::path> ensure_private_folder(const fs::path& folder) {
  auto created = settings::create_private_directories(folder);
  if (!created) return util::fail("Failed to create the recordings folder: " + created.error());
  auto not_private = [&](const fs::path& path, const std::string& why) {
    return util::fail("The recordings folder " + path.string() + " is not private: " + why);
  };

  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return not_private(folder, util::last_os_error_text());
  if (auto why = why_not_owned(info); !why.empty()) return not_private(folder, "it " + why);
  // Any right for group or others is removed: 0755 & 077 is 055, so the mode becomes 0700, while
  // 0700 gives 0 and is left as it is.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return not_private(folder, util::last_os_error_text());
  }

  // A parent that others could write into would let them swap the folder for their own.
  const fs::path parent = folder.parent_path();
  // A bare relative name has no parent path to check, and the root folder is exempt because it
  // normally belongs to another user.
  if (!parent.empty() && parent != folder.root_path()) {
    struct stat parent_info {};
    if (::lstat(parent.c_str(), &parent_info) != 0) {
      return not_private(folder, util::last_os_error_text());
    }
    if (auto why = why_not_owned(parent_info); !why.empty()) {
      return not_private(folder, "its parent folder " + why);
    }
    // Reading is tolerated, writing is not: 0755 & 022 is 0 and passes, 0775 gives 020 and is
    // refused. Unlike the folder itself, the parent is not repaired.
    if ((parent_info.st_mode & 022) != 0) {
      return not_private(folder, "others may write into its parent folder");
    }
  }
  return folder;
}

util::Result<fs::path> private_recording_dir() {
  std::optional<fs::path> base = platform::private_runtime_dir();
  if (!base) base = platform::user_cache_dir();
  if (!base) return util::fail("Could not find a private folder for recordings");
  // The parent that gets checked is therefore the application's folder, not the base.
  return ensure_private_folder(*base / platform::kAppIdentifier / "recordings");
}

}  // namespace kelo::dictation
