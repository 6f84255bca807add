/*
 * Checks the folder and the files that hold a downloaded update package. The folder is made
 * private, or made private again, before files are created in it. A package file is then written,
 * closed and hashed, and it disappears with its object unless keep() was called on it.
 */
#include "artifacts/updater/update_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/temp_dir.h"

using namespace kelo::artifacts;
using kelo::testing::file_mode;
using kelo::testing::TempDir;
namespace fs = std::filesystem;

TEST(UpdatePackage, PrivateFolderAndFreshFiles) {
  TempDir dir;
  // Neither the folder nor its parents exist yet, and the parent checked below must come out
  // private as well.
  const fs::path folder = dir / "cache/com.kelo.app/updates";
  ASSERT_TRUE(prepare_updates_folder(folder).ok());
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_EQ(file_mode(dir / "cache/com.kelo.app"), 0700u);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(prepare_updates_folder(folder).ok());
  EXPECT_EQ(file_mode(folder), 0700u) << "made private again";

  // A link in its place is refused, whatever it points at.
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  auto linked = prepare_updates_folder(dir / "linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "The folder \"" + (dir / "linked").string() + "\" is not a folder");

  // Each file object ends with its loop turn, so the same version is requested while earlier files
  // are already gone; three entries in the set show that names are not reused.
  std::set<fs::path> names;
  for (int i = 0; i < 3; ++i) {
    auto file = PackageFile::create(folder, "1.2.0-rc.1");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->path().parent_path(), folder);
    EXPECT_EQ(file->path().filename().string().rfind("kelo-update-1.2.0-rc.1-", 0), 0u);
    EXPECT_EQ(file->path().extension(), ".sh");
    EXPECT_EQ(file_mode(file->path()), 0600u);
    names.insert(file->path());
  }
  EXPECT_EQ(names.size(), 3u);
  for (const auto& name : names) EXPECT_FALSE(fs::exists(name)) << "dropped files are removed";
}

TEST(UpdatePackage, WrittenHashedAndKeptOnlyWhenTakenOver) {
  TempDir dir;
  fs::path kept_path;
  {
    auto file = PackageFile::create(dir.path(), "2.0.0");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("#!/bin/sh\n").ok());
    ASSERT_TRUE(file->write(std::string(70000, 'x')).ok());
    ASSERT_TRUE(file->close().ok());
    EXPECT_EQ(file->size(), 70010u);
    // The digest must not depend on how the writes were split: 10 and 70000 bytes hash like one
    // text of 70010.
    Blake2b512 whole;
    whole.update("#!/bin/sh\n" + std::string(70000, 'x'));
    EXPECT_EQ(file->finish_digest(), whole.finish());
    // The file is moved before it is kept, so at the end of the block both the emptied source and
    // the kept object are destroyed, and neither may remove the file.
    PackageFile moved = std::move(file).value();
    moved.keep();
    kept_path = moved.path();
  }
  EXPECT_EQ(kelo::testing::read_file(kept_path), "#!/bin/sh\n" + std::string(70000, 'x'));

  // The parent folder is not created here; the system's own error text has to reach the caller.
  auto missing = PackageFile::create(dir / "absent", "2.0.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos)
      << missing.error();
}
