/*
 * Unpacks the wanted files of one tar or zip archive into a flat folder. The reader walks the
 * entries in order; each regular file's path is resolved, its last part matched to a wanted name,
 * and its data written under that name, so the archive's own folders do not choose where a file
 * lands. A set of the names taken catches duplicates and at the end shows what is missing. The
 * budget goes through each write and bounds the unpacked size, also across several archives when
 * the caller shares it.
 */
#include "artifacts/gpu/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// The texts of one layout.
struct ArchiveTexts {
  bool sherpa;

  std::string open(const std::string& e) const {
    return (sherpa ? "Failed to open verified CUDA archive: "
                   : "Failed to open verified runtime archive: ") +
           e;
  }
  std::string start(const std::string& e) const {
    return (sherpa ? "Failed to inspect CUDA archive: " : "Failed to read runtime archive: ") + e;
  }
  // index counts from 0 over all entries, skipped ones included. Without a known format there is
  // no entry to point at, so the text speaks of the archive alone.
  std::string entry(std::size_t index, bool format_known, const std::string& e) const {
    if (sherpa) return "Failed to read CUDA archive: " + e;
    if (!format_known) return "Failed to read runtime archive: " + e;
    return "Failed to read runtime archive entry " + std::to_string(index) + ": " + e;
  }
  std::string path(std::size_t index, const std::string& e) const {
    if (sherpa) return "Failed to read CUDA archive path: " + e;
    return "Failed to read runtime archive entry " + std::to_string(index) + ": " + e;
  }
  std::string duplicate(const std::string& name) const {
    return sherpa ? "CUDA archive contains duplicate runtime file '" + name + "'"
                  : "Runtime archive contains duplicate file '" + name + "'";
  }
  std::string create(const std::string& name, const fs::path& path, const std::string& e) const {
    return sherpa ? "Failed to extract CUDA runtime file '" + name + "': " + e
                  : "Failed to create runtime file " + path.string() + ": " + e;
  }
  std::string extract(const std::string& name, const std::string& e) const {
    return (sherpa ? "Failed to extract CUDA runtime file '" : "Failed to extract runtime file '") +
           name + "': " + e;
  }
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_error_text(archive* a) {
  const char* text = archive_error_string(a);
  if (text != nullptr && *text != '\0') return text;
  const int error = archive_errno(a);
  return error != 0 ? util::os_error_text(error) : "unknown archive error";
}

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digit groups joined by dots ("11.8.89"), as a shared library's version.
bool is_version(std::string_view text) {
  // Strips one group a turn: 11.8.89 leaves 8.89, then 89, and passes. "11." fails, as its last
  // group is empty.
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!is_digits(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// "libcudart.so.11.8.89" for "libcudart.so.11.0": the same library name and major version. A
// soname whose minor version is not the release's own names the real file only through a link.
bool same_library_major(std::string_view file_name, std::string_view name) {
  constexpr std::string_view kSo = ".so.";
  const std::size_t file_at = file_name.find(kSo);
  const std::size_t name_at = name.find(kSo);
  // A name without ".so." and something after it never matches here, nor do two different library
  // names.
  if (file_at == std::string_view::npos || name_at == std::string_view::npos ||
      file_name.substr(0, file_at) != name.substr(0, name_at)) {
    return false;
  }
  const std::string_view file_version = file_name.substr(file_at + kSo.size());
  const std::string_view name_version = name.substr(name_at + kSo.size());
  if (!is_version(file_version) || !is_version(name_version)) return false;
  // Only the first groups are compared, as text: 11.8.89 and 11.0 both give 11 and match, while 1
  // and 12 do not.
  return file_version.substr(0, file_version.find('.')) ==
         name_version.substr(0, name_version.find('.'));
}

// pwrite of the whole block at its offset; the errno on failure.
int write_block(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again. A
      // short write instead moves on by n.
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

std::string describe_bytes(std::uint64_t bytes) {
  for (const auto& [unit, name] :
       {std::pair{std::uint64_t{1} << 30, " GiB"}, std::pair{std::uint64_t{1} << 20, " MiB"}}) {
    // The largest unit that divides evenly is used: 6442450944 is 6 GiB, 1610612736 is 1536 MiB
    // and 1000 stays 1000 bytes.
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
  }
  return std::to_string(bytes) + " bytes";
}

// The entry's data into a new file under the wanted name: only the bytes the entry holds, each at
// its place, within its declared size and what is left of the budget. A sparse entry's holes stay
// holes; one at its end (the reader then places the end of the data at the declared size) is
// made by extending the file. Data that runs past the declared size is refused before any of it is
// written, and so is data that ends short of it: padding that out would install a file the
// archive never held.
util::Status write_entry_data(archive* a, archive_entry* entry, int fd, const std::string& name,
                              const ArchiveTexts& texts, UnpackBudget& budget) {
  // The min keeps the subtraction from wrapping when used is already past the limit: limit 100 and
  // used 120 leave 0. left stays fixed for the entry, since offsets count from the entry's start.
  const std::uint64_t left = budget.limit - std::min(budget.limit, budget.used);
  const auto over_budget = [&] {
    return util::fail(
        texts.extract(name, "the unpacked runtime files exceed " + describe_bytes(budget.limit)));
  };
  // An entry may carry no size; the declared-size checks are then skipped and the budget alone
  // bounds the data.
  const bool declared = archive_entry_size_is_set(entry) != 0;
  const std::uint64_t declared_size =
      declared ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
  // Refused before the first write: with 30 left, a declared size of 40 fails at once.
  if (declared_size > left) return over_budget();
  std::uint64_t end = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      // The reader puts the entry's end here: a trailing hole when it is the declared size.
      if (declared && end < declared_size && offset >= 0 &&
          static_cast<std::uint64_t>(offset) == declared_size) {
        // With 100 bytes declared, data up to 60 and an end at offset 100, the file grows to 100
        // with a hole; an end at 60 is left for the check after the loop.
        if (::ftruncate(fd, static_cast<off_t>(declared_size)) != 0) {
          return util::fail(texts.extract(name, util::last_os_error_text()));
        }
        end = declared_size;
      }
      break;
    }
    if (r < ARCHIVE_WARN) return util::fail(texts.extract(name, archive_error_text(a)));
    if (offset < 0) return util::fail(texts.extract(name, "a data block has a negative offset"));
    const auto start = static_cast<std::uint64_t>(offset);
    // Subtracting avoids an overflow of start + size: of 100 declared bytes, a block of 20 at
    // offset 90 is refused because only 10 remain.
    if (declared && (start > declared_size || size > declared_size - start)) {
      return util::fail(texts.extract(name, "the entry's data runs past its declared " +
                                                std::to_string(declared_size) + " bytes"));
    }
    // The offset counts too, so a hole uses up budget like data; this is the check that still
    // holds when no size is declared.
    if (start > left || size > left - start) return over_budget();
    if (const int error =
            write_block(fd, static_cast<const char*>(block), size, static_cast<off_t>(start));
        error != 0) {
      return util::fail(texts.extract(name, util::os_error_text(error)));
    }
    // The furthest byte reached, not a sum of block sizes, so holes are included.
    end = std::max<std::uint64_t>(end, start + size);
  }
  if (declared && end < declared_size) {
    return util::fail(texts.extract(name, "the entry's data ends at " + std::to_string(end) +
                                              " of its declared " + std::to_string(declared_size) +
                                              " bytes"));
  }
  budget.used += end;
  return util::ok_status();
}

util::Status write_entry(archive* a, archive_entry* entry, const fs::path& path,
                         const std::string& name, const ArchiveTexts& texts, UnpackBudget& budget) {
  // O_NOFOLLOW makes the open fail when a link stands at the path, instead of writing through it.
  // The folder must already exist.
  util::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (fd.get() < 0) return util::fail(texts.create(name, path, util::last_os_error_text()));
  // The umask may have taken bits from the mode given to open, leaving 0700 under a umask of 077;
  // this sets 0755 regardless.
  if (::fchmod(fd.get(), 0755) != 0) {
    return util::fail(texts.extract(name, util::last_os_error_text()));
  }
  if (auto written = write_entry_data(a, entry, fd.get(), name, texts, budget); !written) {
    // What was written of a refused entry goes at once, not with the staging folder later.
    ::unlink(path.c_str());
    return written;
  }
  // fsync and the checked close bring out write errors that pwrite did not report, so a file
  // counts as unpacked only after both succeed.
  if (::fsync(fd.get()) != 0) return util::fail(texts.extract(name, util::last_os_error_text()));
  if (const int error = fd.close(); error != 0) {
    return util::fail(texts.extract(name, util::os_error_text(error)));
  }
  return util::ok_status();
}

}  // namespace

// Works on the text alone, with both slashes as separators. a/./b/../lib/x gives a, lib, x; ../x
// and a/.. give nothing, the first because it climbs above the root, the second because no part
// remains.
std::optional<std::vector<std::string>> resolve_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return std::nullopt;  // a drive letter
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::size_t stop = end == std::string_view::npos ? name.size() : end;
    const std::string_view part = name.substr(start, stop - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> wanted_name_for(std::string_view file_name,
                                           const std::vector<std::string>& wanted) {
  for (const auto& name : wanted) {
    if (file_name == name || same_library_major(file_name, name)) return name;
    // Serves a wanted name without a version: libx.so takes libx.so.1.2, since 1.2 is a version,
    // but not libx.so.bak.
    if (file_name.size() > name.size() + 1 && file_name.substr(0, name.size()) == name &&
        file_name[name.size()] == '.' && is_version(file_name.substr(name.size() + 1))) {
      return name;
    }
  }
  return std::nullopt;
}

util::Status check_required_runtime_files(const std::vector<std::string>& wanted,
                                          const std::set<std::string>& extracted) {
  std::string missing;
  for (const auto& name : wanted) {
    if (extracted.count(name) != 0) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return util::ok_status();
  return util::fail("Verified runtime archive is missing required files: " + missing);
}

util::Status extract_runtime_archive(const fs::path& archive_path, const fs::path& destination,
                                     const std::vector<std::string>& wanted, ArchiveLayout layout) {
  // A budget of this call alone; share one through the other overload to bound several archives
  // together.
  UnpackBudget budget;
  return extract_runtime_archive(archive_path, destination, wanted, layout, budget);
}

util::Status extract_runtime_archive(const fs::path& archive_path, const fs::path& destination,
                                     const std::vector<std::string>& wanted, ArchiveLayout layout,
                                     UnpackBudget& budget) {
  const ArchiveTexts texts{layout == ArchiveLayout::kSherpaRelease};
  util::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return util::fail(texts.open(util::last_os_error_text()));
  // Declared after fd and so freed before it: the reader still finds the descriptor open, which it
  // does not close itself.
  ArchivePtr reader(archive_read_new());
  if (!reader) return util::fail(texts.start("out of memory"));
  archive* a = reader.get();
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_gzip(a);
  if (archive_read_open_fd(a, fd.get(), kReadBlock) != ARCHIVE_OK) {
    return util::fail(texts.start(archive_error_text(a)));
  }

  std::set<std::string> extracted;
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return util::fail(texts.entry(index, archive_format(a) != 0, archive_error_text(a)));
    }
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the raw name is then taken, and
    // one whose last part is not valid UTF-8 is skipped below.
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) return util::fail(texts.path(index, "the entry has no path"));
    // Only regular files, and never a hard link (which would name another entry's data).
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    const auto parts = resolve_entry_path(raw);
    // Unusable paths are skipped, not fatal; if a wanted file is lost this way, the final check
    // names it.
    if (!parts || !util::is_valid_utf8(parts->back())) continue;
    // Only the folder right above the file counts: x/bin/f passes, x/lib/sub/f and a bare f do
    // not.
    if (layout == ArchiveLayout::kSherpaRelease &&
        (parts->size() < 2 ||
         ((*parts)[parts->size() - 2] != "bin" && (*parts)[parts->size() - 2] != "lib"))) {
      continue;
    }
    const auto name = wanted_name_for(parts->back(), wanted);
    if (!name) continue;
    // Two entries can lead to one name, such as libcudart.so.11.0 and libcudart.so.11.8.89; the
    // second is refused rather than overwriting the first.
    if (!extracted.insert(*name).second) return util::fail(texts.duplicate(*name));
    if (auto written = write_entry(a, entry, destination / *name, *name, texts, budget); !written) {
      return written;
    }
  }
  // The loop runs to the archive's end even when all names are found, so late duplicates are seen.
  // Files completed before a failure stay in destination for the caller to discard.
  return check_required_runtime_files(wanted, extracted);
}

}  // namespace kelo::artifacts
