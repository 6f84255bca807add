// The user's runtime folder (instance lock, socket, tray icon) outside $XDG_RUNTIME_DIR: a private
// folder of this user in the shared temp folder, never one that another user planted.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/tray.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using kelo::testing::read_file;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using kelo::testing::write_file;
namespace fs = std::filesystem;
namespace platform = kelo::platform;

namespace {
// Giving a folder to another id needs privilege on Linux, so the tests assert that each chown
// succeeded; run by an ordinary user they stop there instead of checking a folder that is still
// their own.
constexpr uid_t kOtherUser = 65534;

// The name ends in the effective user id, so two users sharing one temp folder get different
// paths: id 1000 gives "com.kelo.app-1000". The tests plant folders at exactly this path, so it
// must match what user_runtime_dir() builds.
fs::path own_folder(const TempDir& tmp) {
  return tmp / ("com.kelo.app-" + std::to_string(::geteuid()));
}

// Uses lstat, so a link is described itself and not what it points to. When the call fails the
// zeroed struct is returned, and later checks of type and mode fail too instead of reading
// garbage.
struct stat lstat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}
}  // namespace

TEST(RuntimeFolder, WithoutXdgRuntimeDirAPrivateFolderOfTheUsersOwn) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", tmp.path().string());
  auto folder = platform::user_runtime_dir();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, own_folder(tmp)) << "never the shared temp folder itself";
  const auto info = lstat_of(*folder);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  // A folder of ours that others could enter is made private again.
  ::chmod(folder->c_str(), 0777);
  // Called for its effect on the folder that already exists; the mode is then read again.
  ASSERT_TRUE(platform::user_runtime_dir().ok());
  EXPECT_EQ(lstat_of(*folder).st_mode & 0777, 0700u);

  // An XDG_RUNTIME_DIR of another user is not used.
  const fs::path foreign = tmp / "foreign-xdg";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  env.set("XDG_RUNTIME_DIR", foreign.string());
  // value_or("") turns an error into an empty path, which matches neither expected folder, so a
  // failure shows up as a plain mismatch.
  EXPECT_EQ(platform::user_runtime_dir().value_or(""), own_folder(tmp));
  // One of our own is.
  const fs::path xdg = tmp / "xdg";
  // Created with whatever mode the umask leaves, 0755 under 022; being owned by this user is what
  // sets it apart from the foreign folder above.
  fs::create_directory(xdg);
  env.set("XDG_RUNTIME_DIR", xdg.string());
  EXPECT_EQ(platform::user_runtime_dir().value_or(""), xdg);
}

TEST(RuntimeFolder, AFolderPlantedByAnotherUserIsRefused) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", tmp.path().string());
  const fs::path planted = own_folder(tmp);
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0777);
  // The mode is opened up first, while the folder is still ours. With 0777 anyone can enter it, so
  // the refusal has to come from the owner and not from a lack of access.
  ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
  auto refused = platform::user_runtime_dir();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The folder \"" + planted.string() + "\" belongs to another user");

  // A link in its place, even to a folder of ours, is refused too.
  fs::remove(planted);
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  // The target is ours and a real folder, so a check that followed the link would accept it. The
  // error expected below is about the type, not the owner.
  fs::create_directory_symlink(elsewhere, planted);
  refused = platform::user_runtime_dir();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The folder \"" + planted.string() + "\" is not a folder");
}

TEST(RuntimeFolder, TheTrayIconIsNeverWrittenThroughAPlantedLink) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test X server";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", tmp.path().string());
  const fs::path icon_folder =
      own_folder(tmp) / ("com.kelo.app-tray-" + std::to_string(::geteuid()));
  const fs::path victim = tmp / "victim.txt";
  write_file(victim, "precious");
  // Creates the runtime folder as well as the icon folder, both owned by this user, so the backend
  // accepts them and the link inside is the only thing wrong.
  fs::create_directories(icon_folder);
  fs::create_symlink(victim, icon_folder / "kelo-tray.png");

  auto backend = platform::create_tray_backend();
  auto quit = backend->create_item("quit", "Quit");
  ASSERT_TRUE(quit.ok());
  ASSERT_TRUE(backend->create_menu({*quit}).ok());
  // Four bytes for each of 32 x 32 pixels, 4096 in all.
  const std::vector<std::uint8_t> icon(32 * 32 * 4, 0x80);
  ASSERT_TRUE(backend->create_icon(icon, [](const std::string&) {}, {}).ok());
  EXPECT_EQ(read_file(victim), "precious");
  // An untouched victim is not enough: the link itself must have been replaced by a regular file
  // that only its owner can read.
  const auto written = lstat_of(icon_folder / "kelo-tray.png");
  EXPECT_TRUE(S_ISREG(written.st_mode));
  EXPECT_EQ(written.st_mode & 0777, 0600u);
  // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(read_file(icon_folder / "kelo-tray.png").substr(1, 3), "PNG");

  // An icon folder that another user owns is refused.
  backend.reset();
  // Only the icon folder changes hands; the runtime folder above it stays ours, so the refusal
  // must come from a check of the icon folder itself.
  ASSERT_EQ(::chown(icon_folder.c_str(), kOtherUser, kOtherUser), 0);
  auto again = platform::create_tray_backend();
  auto item = again->create_item("quit", "Quit");
  ASSERT_TRUE(again->create_menu({*item}).ok());
  auto refused = again->create_icon(icon, [](const std::string&) {}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("belongs to another user"), std::string::npos) << refused.error();
}
