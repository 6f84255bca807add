// Unpacking a verified runtime archive (tar or ZIP; bzip2, xz or gzip compressed, or plain): only
// the wanted files are written, flattened into one folder, and only from regular-file entries, by
// our own code: no link is ever created and nothing is written outside the folder. A file named as
// wanted, as wanted plus a version tail ("libcublas.so.11.11.3.6" for "libcublas.so.11"), or as the
// same library of the same major version ("libcudart.so.11.8.89" for "libcudart.so.11.0"), is
// written under the wanted name, mode 0755, synced. Archives are streamed entry by entry; skipped
// entries are passed over without being written. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/gpu/gpu_runtime_artifacts.h"
#include "util/result.h"

namespace kelo::artifacts {

// The components of an entry name after "." and ".." are applied ('/' and '\' both separate);
// none when the name is absolute (also "C:..."), empty, or climbs out of the folder.
std::optional<std::vector<std::string>> resolve_entry_path(std::string_view name);

// The wanted name a file name stands for: the first wanted name equal to it, equal to it without a
// tail of "." + digits groups, or of the same shared library and major version
// ("libcudart.so.11.8.89" for "libcudart.so.11.0"); none otherwise.
std::optional<std::string> wanted_name_for(std::string_view file_name,
                                           const std::vector<std::string>& wanted);

// "Verified runtime archive is missing required files: {names}" with the wanted names not
// extracted, in list order.
util::Status check_required_runtime_files(const std::vector<std::string>& wanted,
                                          const std::set<std::string>& extracted);

// The unpacked CUDA runtime (the sherpa-onnx GPU build, cuBLAS, cuFFT and cuDNN) is a little over
// 2 GiB; twice that leaves room for newer pins and still stops a bad pin long before the disk
// fills.
inline constexpr std::uint64_t kMaxUnpackedRuntimeBytes = std::uint64_t{4} << 30;

// How many bytes the files unpacked for one runtime may take in all (a sparse file by its size).
struct UnpackBudget {
  std::uint64_t limit = kMaxUnpackedRuntimeBytes;
  std::uint64_t used = 0;
};

// Unpacks the wanted files of one archive into the folder (which must exist). The layout decides
// where a wanted file may lie and which texts a failure carries. A file is written with the bytes
// its entry holds, a sparse entry's holes (one at its end too) left as holes up to its declared
// size. An entry whose data runs past its declared size, ends short of it, or would take the
// budget past its limit fails with the extraction text ("...: the entry's data runs past its
// declared {size} bytes", "...: the entry's data ends at {n} of its declared {size} bytes",
// "...: the unpacked runtime files exceed {limit}"), and nothing of it stays.
util::Status extract_runtime_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination,
                                     const std::vector<std::string>& wanted, ArchiveLayout layout,
                                     UnpackBudget& budget);
// The same with a budget of its own.
util::Status extract_runtime_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination,
                                     const std::vector<std::string>& wanted, ArchiveLayout layout);

}  // namespace kelo::artifacts
