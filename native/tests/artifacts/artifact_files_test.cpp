// File work of pinned downloads on a real folder: inspection, removal, and installation with its
// backup and rollback (renames fail through the fault seam: the tests run as root).
#include "artifacts/artifact_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sha256_of.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

using namespace kelo::artifacts;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::sha256_of;
using kelo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The cast to unsigned char comes first because std::toupper is undefined for negative values,
// which a plain char may hold. Digits pass through unchanged, so only the hex letters of a digest
// differ afterwards.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Builds a hook that answers `error` for a rename whose path equals `victim` and 0, meaning no
// fault, for everything else. The path it is compared with is the file being moved, not its new
// name: naming the partial file breaks the final move, naming the destination breaks the step that
// sets the old file aside. Both values are captured by copy, so the hook can outlive the
// arguments.
FileFaultHook fail_rename_of(const fs::path& victim, int error = EACCES) {
  return [victim, error](FileOp op, const fs::path& path) {
    return op == FileOp::Rename && path == victim ? error : 0;
  };
}

// GoogleTest builds a new fixture for each test, so no files carry over from one test to the next.
// Member order matters: `spec` is computed from `content`, and the paths from `dir`.
class ArtifactFiles : public ::testing::Test {
 protected:
  TempDir dir;
  kelo::util::Runtime runtime;
  const std::string content = "pinned model bytes";
  const ArtifactSpec spec{"ggml-base.bin", "https://h/x", sha256_of(content), content.size()};
  const fs::path destination = dir / "ggml-base.bin";
  // The functions tested here take the partial path as an argument, so this short name does,
  // without the digest part that partial_artifact_path puts in.
  const fs::path partial = dir / "ggml-base.bin.part";
  // Installation is never told this path. It derives the name itself from the destination by
  // adding ".previous", so the two must stay in step.
  const fs::path backup = dir / "ggml-base.bin.previous";
};

}  // namespace

// Two kinds of "no" are kept apart: a value of false means the pinned file is not there, while an
// error means the question could not be answered.
TEST_F(ArtifactFiles, InspectInstalledArtifact) {
  EXPECT_FALSE(inspect_installed_artifact(runtime, destination, spec).value()) << "missing";
  fs::create_directory(destination);
  EXPECT_FALSE(inspect_installed_artifact(runtime, destination, spec).value()) << "a directory";
  fs::remove(destination);
  // 17 bytes against the pinned 18.
  write_file(destination, content.substr(1));
  EXPECT_FALSE(inspect_installed_artifact(runtime, destination, spec).value()) << "one byte short";
  // The length is right this time, so only the digest can tell the files apart.
  write_file(destination, std::string(content.size(), 'x'));
  EXPECT_FALSE(inspect_installed_artifact(runtime, destination, spec).value()) << "other digest";
  write_file(destination, content);
  EXPECT_TRUE(inspect_installed_artifact(runtime, destination, spec).value());
  ArtifactSpec upper_case = spec;
  upper_case.sha256 = upper(spec.sha256);
  EXPECT_TRUE(inspect_installed_artifact(runtime, destination, upper_case).value());
  // A link is followed to what it points at.
  fs::create_symlink(destination, dir / "link.bin");
  EXPECT_TRUE(inspect_installed_artifact(runtime, dir / "link.bin", spec).value());

  ArtifactSpec invalid = spec;
  // The good file is still at the destination, so the refusal can only come from the pinned
  // record.
  invalid.size = 0;
  auto refused = inspect_installed_artifact(runtime, destination, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Pinned size for 'ggml-base.bin' is zero");
  // A path below a file cannot be inspected at all.
  auto broken = inspect_installed_artifact(runtime, destination / "inner", spec);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Failed to inspect artifact '" + (destination / "inner").string() +
                                "': Not a directory (os error 20)");
}

TEST_F(ArtifactFiles, ComputeSha256OnTheBlockingPool) {
  write_file(destination, content);
  EXPECT_EQ(compute_artifact_sha256(runtime, destination).value(), spec.sha256);
  // Unlike the inspection, which answers false for a missing file, hashing one is an error.
  auto missing = compute_artifact_sha256(runtime, dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open artifact '" + (dir / "none").string() +
                                 "' for verification: No such file or directory (os error 2)");
}

TEST_F(ArtifactFiles, RemoveFileIfPresent) {
  EXPECT_TRUE(remove_file_if_present(partial)) << "missing counts as removed";
  write_file(partial, "x");
  EXPECT_TRUE(remove_file_if_present(partial));
  EXPECT_FALSE(fs::exists(partial));
  // A directory is not a file: it fails and stays, even when empty.
  fs::create_directory(partial);
  // std::filesystem::remove would delete an empty directory, so this case fails if the function is
  // ever switched to it.
  auto removed = remove_file_if_present(partial);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            "Failed to remove '" + partial.string() + "': Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(partial));
  auto discarded = discard_cancelled_partial(partial, "ggml-base.bin");
  ASSERT_FALSE(discarded);
  // The message joins both facts, the cancellation and the reason the partial file is still there.
  EXPECT_EQ(discarded.error(), "Download of 'ggml-base.bin' was cancelled; " + removed.error());
  fs::remove(partial);
  write_file(partial, "x");
  EXPECT_TRUE(discard_cancelled_partial(partial, "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(partial));
}

// Each row sets up what lies at the destination and at the backup name, installs over it and
// expects the same end state: new content in place and the partial file gone.
TEST_F(ArtifactFiles, InstallTable) {
  struct Case {
    std::string name;
    std::optional<std::string> old_destination;
    bool stale_backup = false;
    bool directory_at_destination = false;
  };
  const Case cases[] = {
      {"over a file", "old model"},
      {"over none", std::nullopt},
      {"with a stale backup", "old model", true},
      {"with a stale backup and no file", std::nullopt, true},
      {"over a directory", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all rather than remove, since a row may leave a directory behind, and nothing of one
    // row may reach the next.
    fs::remove_all(destination);
    fs::remove_all(backup);
    write_file(partial, content);
    if (c.old_destination) write_file(destination, *c.old_destination);
    if (c.stale_backup) write_file(backup, "stale");
    if (c.directory_at_destination) fs::create_directory(destination);
    ASSERT_TRUE(install_artifact_in_worker(runtime, partial, destination));
    EXPECT_EQ(read_file(destination), content);
    EXPECT_FALSE(fs::exists(partial));
    // A directory moved aside cannot be removed as a file; it stays as the backup.
    EXPECT_EQ(fs::exists(backup), c.directory_at_destination);
  }
}

// The steps run on one folder and build on each other: what one failure leaves on disk is the
// starting point of the next, so their order cannot be changed freely.
TEST_F(ArtifactFiles, InstallFailuresKeepWhatWasThere) {
  // The partial file cannot move: the old file comes back, the partial file stays.
  write_file(destination, "old model");
  write_file(partial, content);
  // By the time this rename fails the old file already lies under the backup name, so finding it
  // at the destination again proves the move back.
  auto failed = install_verified_artifact(partial, destination, fail_rename_of(partial));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to install verified artifact '" + destination.string() +
                                "': Permission denied (os error 13)");
  EXPECT_EQ(read_file(destination), "old model");
  EXPECT_EQ(read_file(partial), content);
  EXPECT_FALSE(fs::exists(backup));

  // Without an old file there is nothing to roll back.
  fs::remove(destination);
  // The partial file is still there from the failed attempt above.
  failed = install_verified_artifact(partial, destination, fail_rename_of(partial));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(backup));

  // The old file cannot be moved aside: nothing is touched.
  write_file(destination, "old model");
  failed = install_verified_artifact(partial, destination, fail_rename_of(destination));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to stage previous artifact '" + destination.string() +
                                "': Permission denied (os error 13)");
  EXPECT_EQ(read_file(destination), "old model");
  EXPECT_EQ(read_file(partial), content);

  // The rollback fails too: the old file stays under the backup name.
  auto both = [&](FileOp op, const fs::path& path) {
    // Moving the destination aside is let through. The move of the partial file and then the move
    // of the backup back both fail, which leaves the destination empty.
    return op == FileOp::Rename && (path == partial || path == backup) ? EIO : 0;
  };
  failed = install_verified_artifact(partial, destination, both);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(read_file(backup), "old model");
  EXPECT_EQ(read_file(partial), content);

  // That backup is stale for the next installation, which removes it first...
  write_file(destination, "old model");
  // At this point the backup name still holds the file stranded by the failed rollback, and the
  // partial file still holds the pinned content.
  ASSERT_TRUE(install_verified_artifact(partial, destination));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(read_file(destination), content);

  // ...unless it cannot: then nothing else happens.
  write_file(partial, "newer");
  // The name is free because the installation above removed its backup. A directory there cannot
  // be removed as a file, so installation stops before its first rename.
  fs::create_directory(backup);
  failed = install_verified_artifact(partial, destination);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to remove stale artifact backup '" + backup.string() +
                                "': Is a directory (os error 21)");
  EXPECT_EQ(read_file(destination), content);
  EXPECT_EQ(read_file(partial), "newer");

  // ".." names no file, so there is nothing to derive a backup name from or to install as.
  EXPECT_EQ(install_verified_artifact(partial, dir / "..").error(),
            "Artifact destination has an invalid filename");
}
