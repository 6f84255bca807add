// Extraction of runtime archives made at test time (tar with bzip2, xz, gzip or none, and ZIP),
// including what no release should hold: links and hard links named as wanted files, "../" and
// absolute names, duplicates, a link planted in the destination.
#include "artifacts/gpu/runtime_archive.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_archive.h"

using namespace kelo::artifacts;
using kelo::testing::ArchiveItem;
using kelo::testing::ArchiveKind;
using kelo::testing::file_mode;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;
using kelo::testing::write_test_archive;
namespace fs = std::filesystem;

namespace {

// Directory iteration order is unspecified, so the names are sorted before they are compared.
// Entries of every type are listed, so a stray link or a leftover partial file shows up as well.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Ends in a slash, so entry names are made by plain concatenation: kTop + "lib/" gives the lib
// folder.
const std::string kTop = "sherpa-onnx-v1.13.4-linux-x64-gpu/";

// libonnxruntime.so occurs here only as a link; its bytes sit in libonnxruntime.so.1.17.1. A
// successful run therefore has to skip the link and write the versioned file under the short name.
// The second program and the header are extras that must not reach the destination.
std::vector<ArchiveItem> sherpa_release() {
  return {ArchiveItem::folder(kTop),
          ArchiveItem::folder(kTop + "bin/"),
          ArchiveItem::file(kTop + "bin/sherpa-onnx-offline-websocket-server", "server"),
          ArchiveItem::file(kTop + "bin/sherpa-onnx-offline", "other program"),
          ArchiveItem::folder(kTop + "lib/"),
          ArchiveItem::file(kTop + "lib/libonnxruntime.so.1.17.1", "ort"),
          ArchiveItem::symlink(kTop + "lib/libonnxruntime.so", "libonnxruntime.so.1.17.1"),
          ArchiveItem::file(kTop + "lib/libonnxruntime_providers_cuda.so", "cuda provider"),
          ArchiveItem::file(kTop + "lib/libonnxruntime_providers_shared.so", "shared provider"),
          ArchiveItem::file(kTop + "include/sherpa-onnx/c-api.h", "header")};
}

// One row of the ExtractionCases table: an archive to build, the call to make on it and the
// outcome. The error is compared as a whole text, so a change of wording in the extractor must be
// made here too.
struct ExtractCase {
  std::string name;
  ArchiveKind kind;
  ArchiveLayout layout;
  std::vector<std::string> wanted;
  std::vector<ArchiveItem> items;
  std::string error;                         // empty: success
  // A map keeps its keys sorted, so walking it yields names in the order that listing() returns.
  std::map<std::string, std::string> files;  // what the destination then holds
};

}  // namespace

// Covers the two name rules apart from any archive: resolve_entry_path splits an entry name into
// clean parts or refuses it, and wanted_name_for matches a file name to the name it is to be
// installed under.
TEST(RuntimeArchive, EntryPathsAndVersionTails) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(resolve_entry_path("a/b/c.so"), (Parts{"a", "b", "c.so"}));
  // Empty and "." parts are dropped and ".." removes the part before it, here b, which leaves a
  // and c.so.
  EXPECT_EQ(resolve_entry_path("./a//./b/../c.so"), (Parts{"a", "c.so"}));
  // Backslashes separate parts just as slashes do, so a ZIP written with Windows names resolves to
  // the same parts.
  EXPECT_EQ(resolve_entry_path("a\\bin\\c.dll"), (Parts{"a", "bin", "c.dll"}));
  // Three groups give no path: names that climb above the root, even after entering a folder as
  // "a/../../c.so" does; names that start at a root or a drive; and names that resolve to no part
  // at all, such as "a/..".
  for (const char* escaping :
       {"../c.so", "a/../../c.so", "/lib/c.so", "\\c.so", "C:/c.so", "", ".", "a/.."}) {
    EXPECT_FALSE(resolve_entry_path(escaping)) << escaping;
  }

  // The last wanted name ends in a minor version, 11.0, which lets the table test a file with the
  // same major and another minor.
  const std::vector<std::string> wanted{"libcublas.so.11", "libcublasLt.so.11", "libcudnn.so.8",
                                        "libcudart.so.11.0"};
  // A file matches when it equals a wanted name or continues it with dot-separated numbers:
  // "libcublas.so.11.11.3.6" is "libcublas.so.11" plus ".11.3.6". In "libcublas.so.111" no dot
  // follows the 11, "libcublas.so.11." has an empty last part and "libcublas.so.11.1.a" a part
  // that is no number, so none of these match.
  const struct {
    const char* file;
    const char* name;  // null: not wanted
  } cases[] = {{"libcublas.so.11", "libcublas.so.11"},
               {"libcublas.so.11.11.3.6", "libcublas.so.11"},
               {"libcublasLt.so.11.11.3.6", "libcublasLt.so.11"},
               {"libcudnn.so.8.5.0", "libcudnn.so.8"},
               {"libcublas.so.111", nullptr},
               {"libcublas.so.11.", nullptr},
               {"libcublas.so.11.x", nullptr},
               {"libcublas.so.11.1.a", nullptr},
               {"libcublas.so", nullptr},
               {"libcublas_static.a", nullptr},
               {"libcudnn_adv_infer.so.8", nullptr},
               // A soname whose minor version is not the release's: the same library and major.
               {"libcudart.so.11.0", "libcudart.so.11.0"},
               {"libcudart.so.11.8.89", "libcudart.so.11.0"},
               {"libcudart.so.10.2.89", nullptr},
               {"libcudart.so.11.8.x", nullptr},
               {"libcudart.so", nullptr},
               {"libcudart_static.a", nullptr},
               {"libcudartx.so.11.8.89", nullptr}};
  for (const auto& c : cases) {
    const auto name = wanted_name_for(c.file, wanted);
    // Presence is compared first; the value is read only when both sides have one, since c.name
    // may be null and name may be empty.
    EXPECT_EQ(name.has_value(), c.name != nullptr) << c.file;
    if (name && c.name) {
      EXPECT_EQ(*name, c.name) << c.file;
    }
  }
}

// Runs each row through a real archive on disk, so the format reader, the name rules, the layout
// filter and the writing of files are tested together.
TEST(RuntimeArchive, ExtractionCases) {
  const std::vector<std::string> sherpa = SHERPA_CUDA_FILES();
  const std::vector<std::string> cublas = CUBLAS_RUNTIME_FILES();
  const std::string nv = "libcublas-linux-x86_64-11.11.3.6-archive/lib/";
  // The layouts differ in where a wanted file may lie and in their messages. kSherpaRelease takes
  // it from a bin or lib folder and passes over "r/other/" and the top level; kRuntimeArchive
  // takes it at any depth, as in "top/deep/er/". Duplicates are judged by the wanted name, so
  // libcublas.so.11 and libcublas.so.11.11.3.6 collide. Links, hard links and escaping names do
  // not stop the run; they are skipped, and the name is then reported as missing.
  std::vector<ExtractCase> cases = {
      {"sherpa release: bin and lib, version tail, the link and extras skipped",
       ArchiveKind::TarBzip2,
       ArchiveLayout::kSherpaRelease,
       sherpa,
       sherpa_release(),
       "",
       {{"sherpa-onnx-offline-websocket-server", "server"},
        {"libonnxruntime.so", "ort"},
        {"libonnxruntime_providers_cuda.so", "cuda provider"},
        {"libonnxruntime_providers_shared.so", "shared provider"}}},
      {"NVIDIA layout: links skipped, the versioned file written under the wanted name",
       ArchiveKind::TarXz,
       ArchiveLayout::kRuntimeArchive,
       cublas,
       {ArchiveItem::symlink(nv + "libcublas.so", "libcublas.so.11"),
        ArchiveItem::symlink(nv + "libcublas.so.11", "libcublas.so.11.11.3.6"),
        ArchiveItem::file(nv + "libcublas.so.11.11.3.6", "cublas"),
        ArchiveItem::symlink(nv + "libcublasLt.so.11", "libcublasLt.so.11.11.3.6"),
        ArchiveItem::file(nv + "libcublasLt.so.11.11.3.6", "cublasLt"),
        ArchiveItem::file(nv + "libcublas_static.a", "static"),
        ArchiveItem::file("libcublas-linux-x86_64-11.11.3.6-archive/LICENSE", "terms")},
       "",
       {{"libcublas.so.11", "cublas"}, {"libcublasLt.so.11", "cublasLt"}}},
      {"ZIP, any folder",
       ArchiveKind::Zip,
       ArchiveLayout::kRuntimeArchive,
       cublas,
       {ArchiveItem::file("top/deep/er/libcublas.so.11", "a"),
        ArchiveItem::file("libcublasLt.so.11", "b")},
       "",
       {{"libcublas.so.11", "a"}, {"libcublasLt.so.11", "b"}}},
      {"gzip and plain tar read too",
       ArchiveKind::TarGzip,
       ArchiveLayout::kRuntimeArchive,
       {"libcufft.so.10"},
       {ArchiveItem::file("lib/libcufft.so.10.9.0.58", "fft")},
       "",
       {{"libcufft.so.10", "fft"}}},
      {"plain tar",
       ArchiveKind::Tar,
       ArchiveLayout::kRuntimeArchive,
       {"libcufft.so.10"},
       {ArchiveItem::file("lib/libcufft.so.10", "fft")},
       "",
       {{"libcufft.so.10", "fft"}}},
      {"sherpa: a wanted file outside bin or lib is skipped",
       ArchiveKind::TarBzip2,
       ArchiveLayout::kSherpaRelease,
       sherpa,
       {ArchiveItem::file("r/bin/sherpa-onnx-offline-websocket-server", "s"),
        ArchiveItem::file("r/other/libonnxruntime.so", "o"),
        ArchiveItem::file("libonnxruntime_providers_cuda.so", "top level"),
        ArchiveItem::file("r/lib/libonnxruntime_providers_shared.so", "p")},
       "Verified runtime archive is missing required files: libonnxruntime.so, "
       "libonnxruntime_providers_cuda.so",
       {}},
      {"sherpa: the same name under two bin folders",
       ArchiveKind::TarBzip2,
       ArchiveLayout::kSherpaRelease,
       sherpa,
       {ArchiveItem::file("x/bin/libonnxruntime.so", "1"),
        ArchiveItem::file("y/bin/libonnxruntime.so", "2")},
       "CUDA archive contains duplicate runtime file 'libonnxruntime.so'",
       {}},
      {"a file and its versioned twin are a duplicate",
       ArchiveKind::TarXz,
       ArchiveLayout::kRuntimeArchive,
       cublas,
       {ArchiveItem::file("lib/libcublas.so.11", "1"),
        ArchiveItem::file("lib/libcublas.so.11.11.3.6", "2")},
       "Runtime archive contains duplicate file 'libcublas.so.11'",
       {}},
      {"ZIP: top level and a sub-folder",
       ArchiveKind::Zip,
       ArchiveLayout::kRuntimeArchive,
       cublas,
       {ArchiveItem::file("libcublas.so.11", "1"), ArchiveItem::file("sub/libcublas.so.11", "2")},
       "Runtime archive contains duplicate file 'libcublas.so.11'",
       {}},
      {"links and hard links named as wanted are skipped and reported missing",
       ArchiveKind::TarXz,
       ArchiveLayout::kRuntimeArchive,
       cublas,
       {ArchiveItem::file("lib/real", "data"), ArchiveItem::symlink("lib/libcublas.so.11", "real"),
        ArchiveItem::hardlink("lib/libcublasLt.so.11", "lib/real")},
       "Verified runtime archive is missing required files: libcublas.so.11, libcublasLt.so.11",
       {}},
      {"a link out of the archive named as wanted writes nothing",
       ArchiveKind::TarBzip2,
       ArchiveLayout::kSherpaRelease,
       {"libonnxruntime.so"},
       {ArchiveItem::symlink("r/lib/libonnxruntime.so", "/etc/passwd")},
       "Verified runtime archive is missing required files: libonnxruntime.so",
       {}},
      {"\"../\" and absolute names are skipped",
       ArchiveKind::Tar,
       ArchiveLayout::kRuntimeArchive,
       cublas,
       {ArchiveItem::file("../libcublas.so.11", "up"),
        ArchiveItem::file("/lib/libcublasLt.so.11", "absolute")},
       "Verified runtime archive is missing required files: libcublas.so.11, libcublasLt.so.11",
       {}},
      {"ZIP: \"../\" skipped, the last name missing",
       ArchiveKind::Zip,
       ArchiveLayout::kRuntimeArchive,
       cublas,
       {ArchiveItem::file("libcublas.so.11", "1"), ArchiveItem::file("../libcublasLt.so.11", "2")},
       "Verified runtime archive is missing required files: libcublasLt.so.11",
       {{"libcublas.so.11", "1"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so files written by one case cannot satisfy or disturb the next.
    TempDir dir;
    // The name has no extension and the kind is not passed to the extractor, so the format has to
    // be recognized from the content.
    const fs::path archive = dir / "archive";
    const fs::path out = dir / "out";
    fs::create_directory(out);
    write_test_archive(archive, c.kind, c.items);
    const auto result = extract_runtime_archive(archive, out, c.wanted, c.layout);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test body, so the rows after it are not run; the EXPECT
      // checks below let the loop go on.
      ASSERT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
    // Runs after failures too. In the last row libcublas.so.11 was written before the other name
    // turned out to be missing, and it stays: a file in the destination is no proof that
    // extraction succeeded.
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(read_file(out / name), content) << name;
      // Libraries and the server program alike are expected to have mode 0755.
      EXPECT_EQ(file_mode(out / name), 0755U) << name;
    }
    // The exact content of the folder is compared only on success. For a failed row, files names
    // what must be there, not everything that may be.
    if (c.error.empty()) {
      std::vector<std::string> expected;
      for (const auto& [name, content] : c.files) expected.push_back(name);
      EXPECT_EQ(listing(out), expected);
    }
    for (const auto& entry : fs::directory_iterator(out)) {
      // is_regular_file() follows links, so a link to a regular file would pass it; is_symlink()
      // is what rules that out.
      EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
    }
  }
}

// The layout also picks the wording of failures: the same broken input is given to both layouts,
// and the callers' texts are pinned for each.
TEST(RuntimeArchive, BrokenArchivesCarryTheirLayoutsTexts) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directory(out);
  write_file(dir / "garbage", std::string(4096, 'g'));
  const std::vector<std::string> wanted{"libcufft.so.10"};

  // The file does not exist, so the open itself fails. The system's reason and its number, 2 for
  // ENOENT, are appended to the layout's own prefix.
  auto missing =
      extract_runtime_archive(dir / "absent", out, wanted, ArchiveLayout::kSherpaRelease);
  EXPECT_EQ(missing.error(),
            "Failed to open verified CUDA archive: No such file or directory (os error 2)");
  missing = extract_runtime_archive(dir / "absent", out, wanted, ArchiveLayout::kRuntimeArchive);
  EXPECT_EQ(missing.error(),
            "Failed to open verified runtime archive: No such file or directory (os error 2)");

  // This file opens, so the failure comes one step later, when no known format matches its 4096
  // equal bytes.
  auto garbage =
      extract_runtime_archive(dir / "garbage", out, wanted, ArchiveLayout::kSherpaRelease);
  EXPECT_EQ(garbage.error(), "Failed to inspect CUDA archive: Unrecognized archive format");
  garbage = extract_runtime_archive(dir / "garbage", out, wanted, ArchiveLayout::kRuntimeArchive);
  EXPECT_EQ(garbage.error(), "Failed to read runtime archive: Unrecognized archive format");

  // Cut short inside the wanted file's data.
  std::string big(1 << 20, '\0');
  // Fills the file with changing bytes: i = 1 gives 7919 >> 5 = 247, and i = 2 gives 494, kept as
  // its low byte 238. The compressed stream is then mostly this file's data, with the small tar
  // header at its front, so a cut at the middle falls after the header has been read.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  write_test_archive(dir / "whole.tar.gz", ArchiveKind::TarGzip,
                     {ArchiveItem::file("lib/libcufft.so.10", big)});
  const std::string whole = read_file(dir / "whole.tar.gz");
  write_file(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  auto cut =
      extract_runtime_archive(dir / "cut.tar.gz", out, wanted, ArchiveLayout::kRuntimeArchive);
  ASSERT_FALSE(cut.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test. The reason
  // after the prefix is left open.
  EXPECT_EQ(cut.error().rfind("Failed to extract runtime file 'libcufft.so.10': ", 0), 0U)
      << cut.error();

  // A second entry that cannot be read is named by its index.
  write_test_archive(dir / "two.tar", ArchiveKind::Tar,
                     {ArchiveItem::file("a", std::string(600, 'a')), ArchiveItem::file("b", "b")});
  std::string two = read_file(dir / "two.tar");
  // The second header starts at 1536: 512 bytes for the first header plus 600 bytes of data padded
  // to 1024. A tar header keeps its checksum at offset 148, so changing one byte there makes the
  // header invalid while the first entry stays readable.
  two[1536 + 148] ^= 0x55;  // the second header's checksum
  write_file(dir / "two.tar", two);
  // Only "b" is wanted, so the reader has to pass over "a" first. The index in the message counts
  // from zero and includes unwanted entries, which makes the second entry number 1.
  auto bad = extract_runtime_archive(dir / "two.tar", out, {"b"}, ArchiveLayout::kRuntimeArchive);
  EXPECT_EQ(bad.error().rfind("Failed to read runtime archive entry 1: ", 0), 0U) << bad.error();
}

// The archive here is harmless and the destination is not: a link already holds the name that is
// to be written.
TEST(RuntimeArchive, APlantedLinkInTheDestinationIsNeverFollowed) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directory(out);
  write_file(dir / "victim", "untouched");
  // The target exists and is writable, so an open that followed the link would replace its content
  // without any error.
  fs::create_symlink(dir / "victim", out / "libcufft.so.10");
  write_test_archive(dir / "a.zip", ArchiveKind::Zip,
                     {ArchiveItem::file("libcufft.so.10", "payload")});
  auto result = extract_runtime_archive(dir / "a.zip", out, {"libcufft.so.10"},
                                        ArchiveLayout::kRuntimeArchive);
  // Error 40 is ELOOP on Linux, which open gives for a link as the last path part under
  // O_NOFOLLOW. Creating with O_EXCL would report EEXIST instead, so this text depends on how the
  // file is opened.
  EXPECT_EQ(result.error(), "Failed to create runtime file " + (out / "libcufft.so.10").string() +
                                ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir / "victim"), "untouched");
}

// Uses an archive from a separate program in place of the test writer, so the extractor is not
// checked only against archives made by its own test support.
TEST(RuntimeArchive, ArchiveMadeByBsdtarFromARealTree) {
  TempDir dir;
  const fs::path tree = dir / "cudnn-linux-x86_64-8.5.0.96_cuda11-archive";
  fs::create_directories(tree / "lib");
  fs::create_directories(tree / "include");
  const std::vector<std::string> cudnn = CUDNN_RUNTIME_FILES();
  for (const auto& name : cudnn) {
    // The real file carries the longer name, as libcudnn.so.8.5.0 does for libcudnn.so.8, and the
    // wanted name itself is only a link to it. The content includes the wanted name, so two
    // libraries written under each other's names would be noticed.
    write_file(tree / "lib" / (name + ".5.0"), "real " + name);
    fs::create_symlink(name + ".5.0", tree / "lib" / name);
  }
  write_file(tree / "include" / "cudnn.h", "header");
  fs::create_symlink("libcudnn.so.8", tree / "lib" / "libcudnn.so");
  // With -C and a relative folder name the entries begin at the tree's own folder. Absolute names
  // would be skipped by the extractor and every library reported missing.
  kelo::testing::ChildProcess tar({"bsdtar", "-cJf", (dir / "cudnn.tar.xz").string(), "-C",
                                   dir.path().string(), tree.filename().string()});
  ASSERT_EQ(tar.wait_for(std::chrono::seconds(60)), 0);
  const fs::path out = dir / "out";
  fs::create_directory(out);
  auto result =
      extract_runtime_archive(dir / "cudnn.tar.xz", out, cudnn, ArchiveLayout::kRuntimeArchive);
  ASSERT_TRUE(result.ok()) << result.error();
  for (const auto& name : cudnn) EXPECT_EQ(read_file(out / name), "real " + name);
  // All wanted names were read just above, so an equal count means that neither the header nor
  // libcudnn.so was written.
  EXPECT_EQ(listing(out).size(), cudnn.size());
}

// Sparse entries and sizes past the unpacking budget: a file is written with the bytes its entry
// holds at their places, its holes (also one at its end) left as holes.
TEST(RuntimeArchive, DeclaredSizesAreNeverTakenOnTrust) {
  // The 1 is widened before the shift, because shifting a 32-bit int by 40 is undefined.
  constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
  const std::string extract = "Failed to extract runtime file 'libcufft.so.10': ";
  struct Case {
    std::string name;
    ArchiveKind kind;
    std::vector<ArchiveItem> items;
    // The limit also appears in the refusal text: kMaxUnpackedRuntimeBytes is shown as 4 GiB, and
    // 999 as "999 bytes".
    std::uint64_t budget;
    std::string error;  // empty: success
    // Holes are spelled out as zeros. In the 5000-byte case "hello" takes 5 bytes, 2994 zeros lead
    // up to offset 2999, "!" makes 3000 and 2000 more zeros reach the declared size.
    std::string file;   // what the destination then holds
  } cases[] = {
      {"a 10 TiB sparse file past the budget",
       ArchiveKind::Tar,
       {ArchiveItem::sparse("lib/libcufft.so.10", 10 * kTiB, {{0, "hello"}})},
       kMaxUnpackedRuntimeBytes,
       extract + "the unpacked runtime files exceed 4 GiB",
       ""},
      // A hole is data of zeros, also at the end: the file is extended to its declared size.
      {"a sparse file that ends in a hole",
       ArchiveKind::TarGzip,
       {ArchiveItem::sparse("lib/libcufft.so.10", 1000, {{0, "hello"}})},
       kMaxUnpackedRuntimeBytes,
       "",
       "hello" + std::string(995, '\0')},
      {"holes inside and at the end",
       ArchiveKind::Tar,
       {ArchiveItem::sparse("lib/libcufft.so.10", 5000, {{0, "hello"}, {2999, "!"}})},
       kMaxUnpackedRuntimeBytes,
       "",
       "hello" + std::string(2994, '\0') + "!" + std::string(2000, '\0')},
      {"a trailing hole that takes the file past the budget",
       ArchiveKind::Tar,
       {ArchiveItem::sparse("lib/libcufft.so.10", 1000, {{0, "hello"}})},
       999,
       extract + "the unpacked runtime files exceed 999 bytes",
       ""},
      {"holes inside a file stay holes",
       ArchiveKind::Tar,
       {ArchiveItem::sparse("lib/libcufft.so.10", 3000, {{0, "hello"}, {2999, "!"}})},
       kMaxUnpackedRuntimeBytes,
       "",
       "hello" + std::string(2994, '\0') + "!"},
      {"a file one byte past the budget",
       ArchiveKind::Zip,
       {ArchiveItem::file("libcufft.so.10", std::string(101, 'a'))},
       100,
       extract + "the unpacked runtime files exceed 100 bytes",
       ""},
      {"a file that fills the budget",
       ArchiveKind::Zip,
       {ArchiveItem::file("libcufft.so.10", std::string(100, 'a'))},
       100,
       "",
       std::string(100, 'a')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    write_test_archive(dir / "archive", c.kind, c.items);
    // The first value is the limit and the second the bytes used so far, so each case starts with
    // nothing spent.
    UnpackBudget budget{c.budget, 0};
    const auto result = extract_runtime_archive(dir / "archive", out, {"libcufft.so.10"},
                                                ArchiveLayout::kRuntimeArchive, budget);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      const std::string written = read_file(out / "libcufft.so.10");
      EXPECT_EQ(written.size(), c.file.size());
      EXPECT_EQ(written, c.file);
      // Holes count in full: the 1000-byte sparse file stores 5 bytes but uses 1000, which is why
      // a limit of 999 refuses it. The limit itself is still allowed: 100 bytes fit into 100, 101
      // do not.
      EXPECT_EQ(budget.used, c.file.size());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(listing(out).empty()) << "a refused entry leaves nothing behind";
    }
  }
}

// A ZIP entry whose headers declare another size than its data inflates to: 5 bytes declared as
// almost 4 GiB are refused, not padded out; 64 MiB of zeros declared as 5 bytes are cut off at the
// declared size and refused, not written in full and installed.
TEST(RuntimeArchive, AZipEntryWhoseDataIsNotItsDeclaredSizeIsRefused) {
  const struct {
    const char* name;
    std::string content;
    // ZIP keeps this size in 32 bits. 0xFFFFFFFE is the largest value that still means a size, as
    // 0xFFFFFFFF marks one that is held in a ZIP64 field.
    std::uint32_t declared;
    std::string error;
  } cases[] = {
      {"short of its declared size", "hello", 0xFFFFFFFE,
       "the entry's data ends at 5 of its declared 4294967294 bytes"},
      {"inflates far past its declared size", std::string(64 << 20, '\0'), 5,
       "the entry's data runs past its declared 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_test_archive(dir / "a.zip", ArchiveKind::Zip,
                       {ArchiveItem::file("libcufft.so.10", c.content)});
    std::string zip = read_file(dir / "a.zip");
    // For the 64 MiB case the bound is about 6.7 million bytes, which stored data would far
    // exceed; for "hello" it is 1000, room enough for the headers.
    ASSERT_LT(zip.size(), c.content.size() / 10 + 1000) << "the test data is compressed";
    // The uncompressed size in the local header, the data descriptor and the central directory.
    const auto declare = [&zip, &c](std::size_t at) {
      // ZIP numbers are little-endian, so the low byte goes first: 5 becomes 05 00 00 00 and
      // 0xFFFFFFFE becomes FE FF FF FF.
      for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((c.declared >> (8 * i)) & 0xFF);
    };
    // The only entry's local header starts the file, so its uncompressed size is at offset 22. All
    // copies of the size are changed alike; otherwise the headers would contradict each other, and
    // the case would no longer show that the data itself is measured.
    declare(22);
    // The descriptor is optional in ZIP, so its absence is accepted. After the signature come the
    // CRC and the compressed size, 4 bytes each, which puts the uncompressed size at 12.
    if (const auto descriptor = zip.find("PK\x07\x08"); descriptor != std::string::npos) {
      declare(descriptor + 12);
    }
    // Every ZIP has a central directory record for its entry, so a failed search means the test
    // archive is not what the offsets assume, and the test stops.
    const auto central = zip.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    declare(central + 24);
    write_file(dir / "a.zip", zip);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    UnpackBudget budget;
    const auto result = extract_runtime_archive(dir / "a.zip", out, {"libcufft.so.10"},
                                                ArchiveLayout::kRuntimeArchive, budget);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to extract runtime file 'libcufft.so.10': " + c.error);
    EXPECT_TRUE(listing(out).empty());
    // A refused entry leaves no charge on the budget, just as it leaves no file in the folder.
    EXPECT_EQ(budget.used, 0u);
  }
}

// One budget covers every archive of a runtime.
TEST(RuntimeArchive, TheBudgetSpansTheArchivesOfOneRuntime) {
  TempDir dir;
  write_test_archive(dir / "a.zip", ArchiveKind::Zip,
                     {ArchiveItem::file("libcublas.so.11", std::string(60, 'a'))});
  write_test_archive(dir / "b.tar.xz", ArchiveKind::TarXz,
                     {ArchiveItem::file("lib/libcufft.so.10", std::string(60, 'b'))});
  const fs::path out = dir / "out";
  fs::create_directory(out);
  // Either archive fits alone, with 60 of 100 bytes, but together they need 120. The same object
  // goes to both calls, and the first call's 60 bytes must still be counted in the second.
  UnpackBudget budget{100, 0};
  ASSERT_TRUE(extract_runtime_archive(dir / "a.zip", out, {"libcublas.so.11"},
                                      ArchiveLayout::kRuntimeArchive, budget)
                  .ok());
  EXPECT_EQ(budget.used, 60u);
  // After the first archive 40 bytes remain, yet the message names the whole limit of 100 and not
  // the remainder.
  EXPECT_EQ(extract_runtime_archive(dir / "b.tar.xz", out, {"libcufft.so.10"},
                                    ArchiveLayout::kRuntimeArchive, budget)
                .error(),
            "Failed to extract runtime file 'libcufft.so.10': the unpacked runtime files exceed "
            "100 bytes");
  // The refusal removes nothing that an earlier archive installed: the first library stays, and no
  // part of the second is left.
  EXPECT_EQ(listing(out), std::vector<std::string>{"libcublas.so.11"});
}
