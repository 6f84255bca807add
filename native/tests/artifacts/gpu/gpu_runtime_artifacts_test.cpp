// The product's GPU runtime table: every pinned row is a valid pin, the NVIDIA rows deliver every
// library the CUDA provider loads, and each NVIDIA row's file list is what its archive yields when
// unpacked from NVIDIA's redistributable layout (<archive stem>/lib/, the real file carrying the
// full version behind soname links, with static libraries and stubs beside it).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "artifacts/artifact_spec.h"
#include "artifacts/gpu/gpu_runtime_artifacts.h"
#include "artifacts/gpu/runtime_archive.h"
#include "support/temp_dir.h"
#include "support/test_archive.h"

using namespace kelo::artifacts;
using kelo::testing::ArchiveItem;
using kelo::testing::ArchiveKind;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_test_archive;
namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string archive_name_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// What lib/ of an NVIDIA redistributable holds for one shared library: the real file with the full
// version, the soname link to it and the development link to the soname.
struct SharedLibrary {
  std::string name;     // "libcudart"
  std::string version;  // "11.8.89"
  std::string soname;   // "11.0"
};

// lib/ of each archive, by archive stem: the shared libraries, then other regular files (static
// libraries, the link-time stubs).
struct NvidiaLib {
  std::vector<SharedLibrary> shared;
  std::vector<std::string> others;
};

const std::map<std::string, NvidiaLib>& nvidia_layouts() {
  static const std::map<std::string, NvidiaLib> layouts{
      {"libcublas-linux-x86_64-11.11.3.6-archive",
       {{{"libcublas", "11.11.3.6", "11"},
         {"libcublasLt", "11.11.3.6", "11"},
         {"libnvblas", "11.11.3.6", "11"}},
        {"libcublas_static.a", "libcublasLt_static.a", "stubs/libcublas.so",
         "stubs/libcublasLt.so"}}},
      {"libcufft-linux-x86_64-10.9.0.58-archive",
       {{{"libcufft", "10.9.0.58", "10"}, {"libcufftw", "10.9.0.58", "10"}},
        {"libcufft_static.a", "libcufft_static_nocallback.a", "libcufftw_static.a",
         "stubs/libcufft.so", "stubs/libcufftw.so"}}},
      {"cudnn-linux-x86_64-8.5.0.96_cuda11-archive",
       {{{"libcudnn", "8.5.0", "8"},
         {"libcudnn_adv_infer", "8.5.0", "8"},
         {"libcudnn_adv_train", "8.5.0", "8"},
         {"libcudnn_cnn_infer", "8.5.0", "8"},
         {"libcudnn_cnn_train", "8.5.0", "8"},
         {"libcudnn_ops_infer", "8.5.0", "8"},
         {"libcudnn_ops_train", "8.5.0", "8"}},
        {"libcudnn_static_v8.a", "libcudnn_adv_infer_static_v8.a"}}},
      {"cuda_cudart-linux-x86_64-11.8.89-archive",
       {{{"libcudart", "11.8.89", "11.0"}},
        {"libcudart_static.a", "libcudadevrt.a", "libculibos.a", "stubs/libcuda.so"}}},
      {"libcurand-linux-x86_64-10.3.0.86-archive",
       {{{"libcurand", "10.3.0.86", "10"}}, {"libcurand_static.a", "stubs/libcurand.so"}}},
  };
  return layouts;
}

// The archive's entries and, by soname, the bytes of each real shared library.
std::vector<ArchiveItem> nvidia_archive(const std::string& stem, const NvidiaLib& lib,
                                        std::map<std::string, std::string>& contents) {
  const std::string dir = stem + "/lib/";
  std::vector<ArchiveItem> items{ArchiveItem::file(stem + "/LICENSE", "terms"),
                                 ArchiveItem::file(stem + "/include/header.h", "header"),
                                 ArchiveItem::folder(dir)};
  for (const auto& library : lib.shared) {
    const std::string real = library.name + ".so." + library.version;
    const std::string soname = library.name + ".so." + library.soname;
    items.push_back(ArchiveItem::symlink(dir + library.name + ".so", soname));
    items.push_back(ArchiveItem::symlink(dir + soname, real));
    items.push_back(ArchiveItem::file(dir + real, "real " + real));
    contents[soname] = "real " + real;
  }
  for (const auto& other : lib.others) items.push_back(ArchiveItem::file(dir + other, other));
  return items;
}

}  // namespace

TEST(GpuRuntimeArtifacts, EveryPinnedRowIsAValidPin) {
  std::size_t pinned = 0;
  for (const auto& row : GPU_RUNTIME_ARTIFACTS()) {
    SCOPED_TRACE(row.display_name);
    EXPECT_FALSE(row.files.empty());
    EXPECT_EQ(row.url.rfind("https://", 0), 0u);
    if (row.size == 0 && row.sha256.empty()) {
      // Unpinned: refused by the download engine before any request.
      EXPECT_FALSE(row.nvidia) << "NVIDIA publishes every size and digest";
      EXPECT_EQ(validate_artifact_spec(row.spec()).error(),
                "Pinned size for '" + row.display_name + "' is zero");
      continue;
    }
    ++pinned;
    EXPECT_GT(row.size, 0u);
    ASSERT_EQ(row.sha256.size(), 64u);
    EXPECT_TRUE(std::all_of(row.sha256.begin(), row.sha256.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << row.sha256;
    EXPECT_TRUE(validate_artifact_spec(row.spec()).ok());
    // Stored under a name of the same archive kind, which the extraction recognises by content.
    EXPECT_TRUE(ends_with(archive_name_of(row.url), ".tar.xz")) << row.url;
    EXPECT_TRUE(ends_with(row.file_name, ".tar.xz")) << row.file_name;
  }
  EXPECT_EQ(pinned, 5u) << "cuBLAS, cuFFT, cuDNN, the CUDA runtime and cuRAND";

  // The NVIDIA rows deliver every library that ONNX Runtime's CUDA provider loads.
  const auto files = gpu_runtime_files_of(GPU_RUNTIME_ARTIFACTS());
  EXPECT_EQ(files.nvidia_files, REQUIRED_NVIDIA_DLLS());
  for (const char* name : {"libcublas.so.11", "libcublasLt.so.11", "libcufft.so.10",
                           "libcudnn.so.8", "libcudart.so.11.0", "libcurand.so.10"}) {
    EXPECT_NE(std::find(files.nvidia_files.begin(), files.nvidia_files.end(), name),
              files.nvidia_files.end())
        << name;
  }
}

TEST(GpuRuntimeArtifacts, NvidiaFileListsMatchTheirArchives) {
  std::size_t checked = 0;
  for (const auto& row : GPU_RUNTIME_ARTIFACTS()) {
    if (!row.nvidia) continue;
    SCOPED_TRACE(row.display_name);
    const std::string archive = archive_name_of(row.url);
    const std::string stem = archive.substr(0, archive.size() - std::string(".tar.xz").size());
    const auto layout = nvidia_layouts().find(stem);
    ASSERT_NE(layout, nvidia_layouts().end()) << "no known layout for " << stem;

    TempDir dir;
    std::map<std::string, std::string> contents;
    write_test_archive(dir / row.file_name, ArchiveKind::TarXz,
                       nvidia_archive(stem, layout->second, contents));
    const fs::path out = dir / "out";
    fs::create_directory(out);
    auto result = extract_runtime_archive(dir / row.file_name, out, row.files, row.layout);
    ASSERT_TRUE(result.ok()) << result.error();

    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(out)) {
      written.insert(entry.path().filename().string());
    }
    EXPECT_EQ(written, std::set<std::string>(row.files.begin(), row.files.end()));
    for (const auto& name : row.files) {
      ASSERT_EQ(contents.count(name), 1u) << name << " is no soname of the archive";
      EXPECT_EQ(read_file(out / name), contents[name]) << name;
    }
    ++checked;
  }
  EXPECT_EQ(checked, nvidia_layouts().size());
}
