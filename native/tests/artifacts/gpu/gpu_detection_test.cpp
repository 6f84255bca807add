// Whether a CUDA runtime counts as usable: the presence rule of one file, the library search list,
// the driver, the three-way classification and the labels, on folders made by each case.
#include <gtest/gtest.h>

#include "artifacts/gpu/gpu_runtime_files.h"
#include "artifacts/gpu/library_search.h"
#include "support/temp_dir.h"

using namespace kelo::artifacts;
using kelo::testing::TempDir;
using kelo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The cases build small folder trees and ask the detection functions about them, from the bottom
// up. A file must pass the presence rule; the NVIDIA libraries are then looked for in the bin
// folder first and on the search list second, which gives Managed, System or Missing. The
// installed check and the label add the engine files and the driver to that answer. The
// LibrarySearch tests cover how the list of folders itself is put together from an environment
// value, a configuration file and defaults.
void put(const fs::path& folder, const std::vector<std::string>& names,
         const std::string& content = "lib") {
  fs::create_directories(folder);
  for (const auto& name : names) write_file(folder / name, content);
}

// Keeps the order of both parts, as the result is compared with an ordered table.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(GpuDetection, PresenceRuleFollowsLinksAndWantsANonEmptyRegularFile) {
  TempDir dir;
  write_file(dir / "full", "x");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "folder.so");
  fs::create_symlink(dir / "full", dir / "link-to-full");
  // "gone" is never created, so the link has no target.
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "folder.so", dir / "link-to-folder");
  const struct {
    const char* name;
    bool missing;
  } cases[] = {{"full", false},         {"empty", true},    {"folder.so", true},
               {"link-to-full", false}, {"dangling", true}, {"link-to-folder", true},
               {"absent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_file_missing(dir.path(), c.name), c.missing);
  }
  // A folder that does not exist gives the plain answer "missing", not an exception.
  EXPECT_TRUE(runtime_file_missing(dir / "no-such-folder", "full"));
}

TEST(GpuDetection, LibrariesSpreadOverThreeFoldersWithTheDriverAreOnTheSearch) {
  TempDir dir;
  // The indexes below use up all nine entries of the table. A library added to it must also be put
  // into one of these folders, or the first expectation fails.
  const auto& n = REQUIRED_NVIDIA_DLLS();
  put(dir / "a", {n[0], n[1]});
  put(dir / "b", {n[2]});
  put(dir / "c", {n[3], n[4], n[5], n[6], n[7], n[8]});
  put(dir / "driver", {std::string(kNvidiaDriverLibrary)});
  const std::vector<fs::path> all{dir / "a", dir / "b", dir / "c", dir / "driver"};
  EXPECT_TRUE(nvidia_runtime_on_path(all));
  // Without the driver nothing counts, whatever else is there.
  EXPECT_FALSE(nvidia_runtime_on_path({dir / "a", dir / "b", dir / "c"}));
  // Leaving out folder b takes away n[2] alone, so one absent library is enough to fail.
  EXPECT_FALSE(nvidia_runtime_on_path({dir / "a", dir / "c", dir / "driver"}));
  EXPECT_FALSE(nvidia_runtime_on_path({}));
  // A library that is empty in the only folder that has it is missing.
  write_file(dir / "b" / n[2], "");
  EXPECT_FALSE(nvidia_runtime_on_path(all));
}

TEST(GpuDetection, ClassificationAndLabels) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path system = dir / "system";
  const fs::path driver = dir / "driver";
  put(driver, {std::string(kNvidiaDriverLibrary)});
  // The system folder gets the libraries without the driver, so each search list below decides
  // separately whether either is reachable.
  put(system, REQUIRED_NVIDIA_DLLS());
  const std::vector<fs::path> with_system{system, driver};
  const std::vector<fs::path> driver_only{driver};
  const std::vector<fs::path> nothing{};

  // A bin folder that does not exist.
  EXPECT_FALSE(gpu_runtime_installed(bin, "cuda", with_system));
  // Missing engine files decide the label before the NVIDIA side is looked at, which is complete
  // here.
  EXPECT_EQ(describe_cuda_runtime_source(bin, with_system), "Incomplete/Missing");

  put(bin, GPU_ENGINE_FILES());
  EXPECT_EQ(classify_nvidia_runtime(bin, with_system), NvidiaRuntimeStatus::System);
  EXPECT_EQ(classify_nvidia_runtime(bin, driver_only), NvidiaRuntimeStatus::Missing);
  EXPECT_TRUE(gpu_runtime_installed(bin, "cuda", with_system));
  EXPECT_EQ(describe_cuda_runtime_source(bin, with_system),
            "System NVIDIA runtime (library search path)");
  EXPECT_FALSE(gpu_runtime_installed(bin, "cuda", driver_only));
  EXPECT_EQ(describe_cuda_runtime_source(bin, driver_only), "Missing NVIDIA dependencies");

  put(bin, REQUIRED_NVIDIA_DLLS());
  // Managed needs only the libraries in bin, even with an empty search list. The driver is checked
  // by the callers further down, not by the classification.
  EXPECT_EQ(classify_nvidia_runtime(bin, nothing), NvidiaRuntimeStatus::Managed);
  EXPECT_TRUE(gpu_runtime_installed(bin, "cuda", driver_only));
  EXPECT_EQ(describe_cuda_runtime_source(bin, driver_only), "Kelo-managed NVIDIA runtime");
  // Managed libraries are of no use without the driver.
  EXPECT_FALSE(gpu_runtime_installed(bin, "cuda", nothing));
  EXPECT_EQ(describe_cuda_runtime_source(bin, nothing), "Missing NVIDIA dependencies");
  // Bin and driver are complete here, so the provider alone causes the refusal. The match is
  // exact: "CUDA" in capitals does not count as "cuda".
  for (const char* provider : {"CUDA", "directml", "cpu", ""}) {
    EXPECT_FALSE(gpu_runtime_installed(bin, provider, driver_only)) << provider;
  }

  // An empty cuDNN in the bin folder: the classification falls through to the search.
  write_file(bin / "libcudnn.so.8", "");
  EXPECT_EQ(classify_nvidia_runtime(bin, with_system), NvidiaRuntimeStatus::System);
  EXPECT_EQ(classify_nvidia_runtime(bin, driver_only), NvidiaRuntimeStatus::Missing);

  // One engine file missing while the NVIDIA libraries are there.
  put(bin, REQUIRED_NVIDIA_DLLS());
  fs::remove(bin / GPU_ENGINE_FILES()[1]);
  EXPECT_FALSE(gpu_runtime_installed(bin, "cuda", driver_only));
  EXPECT_EQ(describe_cuda_runtime_source(bin, driver_only), "Incomplete/Missing");
}

TEST(GpuDetection, ProductTablesUseTheLinuxNamesTheEnginesLoad) {
  EXPECT_EQ(GPU_ENGINE_FILES(),
            (std::vector<std::string>{"sherpa-onnx-offline-websocket-server", "libonnxruntime.so",
                                      "libonnxruntime_providers_cuda.so",
                                      "libonnxruntime_providers_shared.so"}));
  EXPECT_EQ(REQUIRED_NVIDIA_DLLS(),
            (std::vector<std::string>{"libcublas.so.11", "libcublasLt.so.11", "libcufft.so.10",
                                      "libcudnn.so.8", "libcudnn_adv_infer.so.8",
                                      "libcudnn_cnn_infer.so.8", "libcudnn_ops_infer.so.8",
                                      "libcudart.so.11.0", "libcurand.so.10"}));
  // The per-component tables, joined in this order, must equal the full list, so a library changed
  // in one place and not in the other fails here.
  EXPECT_EQ(
      join(CUBLAS_RUNTIME_FILES(),
           join(CUFFT_RUNTIME_FILES(),
                join(CUDNN_RUNTIME_FILES(), join(CUDART_RUNTIME_FILES(), CURAND_RUNTIME_FILES())))),
      REQUIRED_NVIDIA_DLLS());
  EXPECT_EQ(gpu_bin_directory("/data", "cuda"), fs::path("/data/binaries/cuda/bin"));
}

TEST(LibrarySearch, LibraryPathKeepsAbsoluteEntriesOnly) {
  // Both ':' and ';' separate entries. The pieces are /a, rel, ., an empty one, /b, /c/ and
  // another empty one; the three that start with a slash stay, and /c/ keeps its trailing slash.
  EXPECT_EQ(split_library_path("/a:rel:.::/b;/c/;"), (std::vector<fs::path>{"/a", "/b", "/c/"}));
  EXPECT_TRUE(split_library_path("").empty());
  EXPECT_TRUE(split_library_path(".:lib").empty());
}

TEST(LibrarySearch, LdSoConfWithIncludesCommentsAndLoops) {
  TempDir dir;
  fs::create_directories(dir / "conf.d");
  // The relative include is resolved against the folder of this file, and its folders take the
  // place of the include line, ahead of /opt/one. The hwcap line and the relative folder add
  // nothing, while commas and colons both split a line.
  write_file(dir / "ld.so.conf",
             "# system folders\n"
             "include conf.d/*.conf\n"
             "/opt/one   # trailing comment\n"
             "hwcap 0 nosegneg\n"
             "relative/lib\n"
             "/opt/two,/opt/three:/opt/four\n");
  write_file(dir / "conf.d" / "a.conf", "/usr/local/cuda/lib64\n");
  // Includes itself: the nesting limit ends it.
  write_file(dir / "conf.d" / "b.conf",
             "/opt/b\ninclude " + (dir / "conf.d" / "b.conf").string() + "\n");
  const auto folders = read_ld_so_conf(dir / "ld.so.conf");
  // One folder from a.conf and four from the main file make five, so seven means that /opt/b came
  // at least twice: the self-include was followed before the limit ended it.
  ASSERT_GE(folders.size(), 7U);
  EXPECT_EQ(folders[0], fs::path("/usr/local/cuda/lib64"));
  EXPECT_EQ(folders[1], fs::path("/opt/b"));
  // Counted from the end, because the number of /opt/b entries before these four depends on the
  // nesting limit.
  EXPECT_EQ(std::vector<fs::path>(folders.end() - 4, folders.end()),
            (std::vector<fs::path>{"/opt/one", "/opt/two", "/opt/three", "/opt/four"}));
  EXPECT_TRUE(read_ld_so_conf(dir / "missing.conf").empty());

  // The first occurrence wins. The environment value gives /env/a and /opt/one, the second list
  // adds only /conf, and the last adds only /lib.
  const auto search = library_search_folders(std::string("/env/a:rel:/opt/one"),
                                             {"/opt/one", "/conf"}, {"/lib", "/conf"});
  EXPECT_EQ(search, (std::vector<fs::path>{"/env/a", "/opt/one", "/conf", "/lib"}));
  // An unset environment value is passed as nullopt and simply adds no folders.
  EXPECT_EQ(library_search_folders(std::nullopt, {}, {"/lib"}), std::vector<fs::path>{"/lib"});
}
