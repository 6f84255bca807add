// The installation: unpacking into the staging folder's bin, the completeness check, and the swap
// of the installed bin folder with its backup, also when a rename or a removal fails.
#include "artifacts/gpu/cuda_runtime_install.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_archive.h"

using namespace kelo::artifacts;
using kelo::testing::ArchiveItem;
using kelo::testing::ArchiveKind;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;
using kelo::testing::write_test_archive;
namespace fs = std::filesystem;

namespace {

// Each test runs the real installation on small archives in a temporary folder and then reads back
// what lies under gpu. The required files travel from the archives into the bin of extract_dir,
// and that folder is then renamed to gpu / "bin", with the former one parked as .bin.previous in
// between. The fixture fills one request that succeeds as it stands, and a test changes just the
// part it is about. File contents carry the verdict: "old engine" or "new engine" tells which
// runtime ended up in place.
class CudaInstall : public ::testing::Test {
 protected:
  CudaInstall() {
    (void)kelo::testing::test_log_folder();
    gpu = dir / "binaries" / "cuda";
    fs::create_directories(gpu);
    // The archive holds libengine.so.2 while the request asks for libengine.so, so the
    // installation has to match a versioned library to the required name and store it under that
    // name.
    write_test_archive(dir / "engine.tar.bz2", ArchiveKind::TarBzip2,
                       {ArchiveItem::file("release/bin/engine", "new engine"),
                        ArchiveItem::file("release/lib/libengine.so.2", "new lib")});
    write_test_archive(dir / "nvidia.tar.xz", ArchiveKind::TarXz,
                       {ArchiveItem::file("archive/lib/libnv.so.1.2.3", "new nv")});
    fs::create_directories(dir / "driver");
    write_file(dir / "driver" / "libcuda.so.1", "driver");
    request.files = GpuRuntimeFiles{{"engine", "libengine.so"}, {"libnv.so.1"}};
    request.archives = {
        {dir / "engine.tar.bz2", {"engine", "libengine.so"}, ArchiveLayout::kSherpaRelease},
        {dir / "nvidia.tar.xz", {"libnv.so.1"}, ArchiveLayout::kRuntimeArchive}};
    // This folder holds the driver alone. libnv.so.1 is therefore not found by the search unless a
    // test adds it, and has to come from the second archive.
    request.library_search = {dir / "driver"};
    request.extract_dir = dir / "binaries" / ".cuda.install-1-2" / "extract";
    request.gpu_dir = gpu;
  }

  // The old runtime has no libnv.so.1, so finding that file in bin later would prove that the new
  // folder was moved in.
  void install_old_runtime() {
    fs::create_directories(gpu / "bin");
    write_file(gpu / "bin" / "engine", "old engine");
  }

  std::vector<std::string> gpu_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(gpu)) names.push_back(e.path().filename());
    // Directory iteration has no defined order. Sorting makes the comparison stable, and a
    // leftover such as .bin.previous shows up as an extra name.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  fs::path gpu;
  CudaInstallRequest request;
};

}  // namespace

TEST_F(CudaInstall, FreshInstallLeavesOnlyTheNewBin) {
  ASSERT_TRUE(install_cuda_runtime(request).ok());
  EXPECT_EQ(gpu_listing(), std::vector<std::string>{"bin"});
  EXPECT_EQ(read_file(gpu / "bin" / "engine"), "new engine");
  EXPECT_EQ(read_file(gpu / "bin" / "libengine.so"), "new lib");
  EXPECT_EQ(read_file(gpu / "bin" / "libnv.so.1"), "new nv");
  // The staged bin is gone because it was moved into place, not copied.
  EXPECT_FALSE(fs::exists(request.extract_dir / "bin"));
}

TEST_F(CudaInstall, UpdateReplacesTheOldRuntimeAndAStaleBackup) {
  install_old_runtime();
  fs::create_directories(gpu / ".bin.previous");
  // The file makes the stale backup a non-empty folder, onto which a plain rename of the old bin
  // would fail, so it has to be cleared first.
  write_file(gpu / ".bin.previous" / "stale", "stale");
  ASSERT_TRUE(install_cuda_runtime(request).ok());
  EXPECT_EQ(gpu_listing(), std::vector<std::string>{"bin"});
  EXPECT_EQ(read_file(gpu / "bin" / "engine"), "new engine");
}

TEST_F(CudaInstall, SwapFailuresKeepTheOldRuntime) {
  const fs::path new_bin = request.extract_dir / "bin";
  const fs::path backup = gpu / ".bin.previous";
  // The pair of op and path selects the call that fails. For a rename, path is the source: new_bin
  // when moving in, gpu / "bin" when moving aside.
  struct Case {
    std::string name;
    bool stale_backup;
    FileOp op;
    fs::path path;
    std::string error;
  } cases[] = {
      {"the new bin cannot be moved in", false, FileOp::Rename, new_bin,
       "Failed to install CUDA runtime: Permission denied (os error 13)"},
      {"the old bin cannot be moved aside", false, FileOp::Rename, gpu / "bin",
       "Failed to stage existing CUDA runtime: Permission denied (os error 13)"},
      {"a stale backup cannot be cleared", true, FileOp::Remove, backup,
       "Failed to clear stale CUDA backup: Permission denied (os error 13)"},
      {"the extraction folder cannot be made", false, FileOp::CreateDirectory, new_bin,
       "Failed to create extraction directory: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so both folders are wiped to keep the leavings of one case out
    // of the next.
    fs::remove_all(gpu);
    fs::remove_all(request.extract_dir);
    install_old_runtime();
    if (c.stale_backup) fs::create_directories(backup);
    // A nonzero return is taken as the errno of the call. EACCES is 13 on Linux, hence "os error
    // 13" in the expected texts.
    request.faults = [&c](FileOp op, const fs::path& path) {
      return op == c.op && path == c.path ? EACCES : 0;
    };
    auto result = install_cuda_runtime(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_file(gpu / "bin" / "engine"), "old engine");
    EXPECT_FALSE(fs::exists(gpu / "bin" / "libnv.so.1"));
    // When moving in fails, the old bin has already been moved aside, so it must be moved back and
    // leave no backup. The stale one stays only where its removal was refused.
    EXPECT_EQ(fs::exists(backup), c.stale_backup);
  }
}

TEST_F(CudaInstall, FailedBackupCleanupIsOnlyAWarning) {
  install_old_runtime();
  // This refuses every removal of the backup, so the test must start without one: with a stale
  // backup the same fault would stop the installation before the swap.
  request.faults = [this](FileOp op, const fs::path& path) {
    return op == FileOp::Remove && path == gpu / ".bin.previous" ? EBUSY : 0;
  };
  ASSERT_TRUE(install_cuda_runtime(request).ok());
  EXPECT_EQ(read_file(gpu / "bin" / "engine"), "new engine");
  EXPECT_EQ(read_file(gpu / ".bin.previous" / "engine"), "old engine");
  EXPECT_NE(kelo::testing::wait_for_log("CUDA update succeeded but old backup cleanup failed: "
                                        "Device or resource busy (os error 16)")
                .find("[WARN] [GPU] CUDA update succeeded"),
            std::string::npos);
}

TEST_F(CudaInstall, WithoutNvidiaArchivesTheSearchMustStillYieldTheLibraries) {
  install_old_runtime();
  // The NVIDIA archive is the last entry of the fixture's list, so this leaves just the engine
  // archive.
  request.archives.pop_back();
  auto result = install_cuda_runtime(request);
  EXPECT_EQ(result.error(), "Verified CUDA archive does not contain the required runtime files");
  EXPECT_EQ(read_file(gpu / "bin" / "engine"), "old engine");

  // The first attempt got as far as unpacking, so its staging folder is dropped before the second.
  fs::remove_all(request.extract_dir);
  write_file(dir / "driver" / "libnv.so.1", "system nv");
  ASSERT_TRUE(install_cuda_runtime(request).ok());
  EXPECT_EQ(read_file(gpu / "bin" / "engine"), "new engine");
  // A library found by the search is used where it lies and not copied into bin.
  EXPECT_FALSE(fs::exists(gpu / "bin" / "libnv.so.1"));
}

TEST_F(CudaInstall, AnArchiveErrorEndsTheInstallationUntouched) {
  install_old_runtime();
  // This overwrites the good archive at the same path, so the request needs no change. The entry
  // has the required name but links to a file the archive does not hold, and so counts as missing.
  write_test_archive(dir / "nvidia.tar.xz", ArchiveKind::TarXz,
                     {ArchiveItem::symlink("archive/lib/libnv.so.1", "libnv.so.1.2.3")});
  auto result = install_cuda_runtime(request);
  EXPECT_EQ(result.error(), "Verified runtime archive is missing required files: libnv.so.1");
  EXPECT_EQ(read_file(gpu / "bin" / "engine"), "old engine");
}
