// The recursive program search past entries it cannot read. Tests run as root, where no mode bit
// hides an entry, so the failures are ones root meets too: a path longer than the system allows
// (lstat fails with "File name too long") and a link that points at itself (stat fails with "Too
// many levels of symbolic links").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines/whisper/whisper_paths.h"
#include "support/temp_dir.h"

namespace {
using namespace kelo;
namespace fs = std::filesystem;

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Renames `movable` in `folder` (open as `dir`) until the folder lists it on the wanted side of
// `other`, and returns its name then. The listing order is the file system's own (hashed on ext4),
// so a search that gives up on a folder after a bad entry is caught only when the bad entry
// comes first; a few names always find an order that shows it.
std::string place(int dir, const fs::path& folder, std::string movable, const std::string& other,
                  bool movable_first) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto names = listing(folder);
    const auto at = std::find(names.begin(), names.end(), movable);
    const auto other_at = std::find(names.begin(), names.end(), other);
    if (at == names.end() || other_at == names.end()) break;
    if ((at < other_at) == movable_first) return movable;
    std::string next = movable;
    next.back() = static_cast<char>('A' + attempt % 26);
    next[next.size() - 2] = static_cast<char>('A' + attempt / 26);
    if (::renameat(dir, movable.c_str(), dir, next.c_str()) != 0) break;
    movable = next;
  }
  ADD_FAILURE() << "no name of " << movable << " lists it on the wanted side of " << other;
  return movable;
}

class FolderHandle {
 public:
  explicit FolderHandle(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(FindFileRecursive, AnEntryThatCannotBeReadSkipsOnlyItself) {
  kelo::testing::TempDir dir;
  const std::string program(engines::kWhisperServerProgram);

  // A folder whose own path fits the limit with room for the program's name but not for a long
  // one: the long entry's path cannot even be looked at, its sibling's can.
  const std::size_t deep_length = PATH_MAX - 150;
  fs::path deep = dir / "deep";
  while (deep_length - deep.native().size() - 1 > NAME_MAX) deep /= std::string(200, 'd');
  deep /= std::string(deep_length - deep.native().size() - 1, 'e');
  fs::create_directories(deep);
  std::ofstream(deep / program) << "program";
  const FolderHandle deep_handle(deep);
  ASSERT_GE(deep_handle.fd(), 0);
  std::string too_long(240, 'x');
  const int created = ::openat(deep_handle.fd(), too_long.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(created, 0);
  ::close(created);
  too_long = place(deep_handle.fd(), deep, too_long, program, true);
  std::error_code ec;
  (void)fs::symlink_status(deep / too_long, ec);
  EXPECT_EQ(ec, std::errc::filename_too_long);
  EXPECT_EQ(engines::find_file_recursive(dir / "deep", program), deep / program);
  // The entry is removed through the folder: its path is too long for the clean-up of the folder.
  EXPECT_EQ(::unlinkat(deep_handle.fd(), too_long.c_str(), 0), 0);

  // A link of the program's name that points at itself, listed before the folder that holds the
  // program.
  const fs::path looping = dir / "looping";
  fs::create_directories(looping / "holder-AA");
  std::ofstream(looping / "holder-AA" / program) << "program";
  fs::create_symlink(program, looping / program);
  const FolderHandle looping_handle(looping);
  const std::string holder = place(looping_handle.fd(), looping, "holder-AA", program, false);
  (void)fs::status(looping / program, ec);
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(engines::find_file_recursive(looping, program), looping / holder / program);
}

}  // namespace
