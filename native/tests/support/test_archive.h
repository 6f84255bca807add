// Writes tar and ZIP archives with libarchive for tests, entry by entry, so a test can put in what
// no packing tool would: links named like wanted files, "../" and absolute names, duplicates.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelo::testing {

struct ArchiveItem {
  enum class Kind { File, Folder, Symlink, Hardlink, Sparse };
  std::string path;
  std::string content;  // a file's bytes (a sparse file's: its regions' bytes, in order)
  Kind kind = Kind::File;
  std::string target;  // a link's target
  // A sparse file (tar only): its size and where its regions lie; the rest are holes.
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;  // offset, length

  static ArchiveItem file(std::string path, std::string content) {
    return make(std::move(path), Kind::File, std::move(content), {});
  }
  static ArchiveItem folder(std::string path) {
    return make(std::move(path), Kind::Folder, {}, {});
  }
  static ArchiveItem symlink(std::string path, std::string target) {
    return make(std::move(path), Kind::Symlink, {}, std::move(target));
  }
  static ArchiveItem hardlink(std::string path, std::string target) {
    return make(std::move(path), Kind::Hardlink, {}, std::move(target));
  }
  // `data` placed at each offset in turn, in ascending order; everything else of the `size` bytes
  // is a hole (written as zeros between regions, so keep those gaps small).
  static ArchiveItem sparse(std::string path, std::uint64_t size,
                            const std::vector<std::pair<std::uint64_t, std::string>>& data) {
    ArchiveItem item = make(std::move(path), Kind::Sparse, {}, {});
    item.size = size;
    for (const auto& [offset, bytes] : data) {
      item.regions.emplace_back(offset, bytes.size());
      item.content += bytes;
    }
    return item;
  }

 private:
  static ArchiveItem make(std::string path, Kind kind, std::string content, std::string target) {
    ArchiveItem item;
    item.path = std::move(path);
    item.content = std::move(content);
    item.kind = kind;
    item.target = std::move(target);
    return item;
  }
};

enum class ArchiveKind { TarBzip2, TarXz, TarGzip, Tar, Zip };

inline void write_test_archive(const std::filesystem::path& out, ArchiveKind kind,
                               const std::vector<ArchiveItem>& items) {
  archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == ArchiveKind::TarBzip2) archive_write_add_filter_bzip2(a);
    if (kind == ArchiveKind::TarXz) archive_write_add_filter_xz(a);
    if (kind == ArchiveKind::TarGzip) archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    const std::string error = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error("cannot write test archive: " + error);
  }
  for (const auto& item : items) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    switch (item.kind) {
      case ArchiveItem::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveItem::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ArchiveItem::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, item.target.c_str());
        break;
      case ArchiveItem::Kind::Sparse:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.size));
        for (const auto& [offset, length] : item.regions) {
          archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(offset),
                                         static_cast<la_int64_t>(length));
        }
        break;
      case ArchiveItem::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, item.target.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    if (archive_write_header(a, entry) < ARCHIVE_WARN) {
      const std::string error = archive_error_string(a);
      archive_entry_free(entry);
      archive_write_free(a);
      throw std::runtime_error("cannot write test archive entry: " + error);
    }
    if (item.kind == ArchiveItem::Kind::File && !item.content.empty()) {
      archive_write_data(a, item.content.data(), item.content.size());
    }
    // libarchive takes a sparse file as it reads, holes written as zeros, and keeps only the
    // regions; a hole after the last region needs no writing.
    std::size_t taken = 0;
    std::uint64_t at = 0;
    for (const auto& [offset, length] : item.regions) {
      const std::string zeros(4096, '\0');
      for (; at < offset; at += std::min<std::uint64_t>(offset - at, zeros.size())) {
        archive_write_data(a, zeros.data(), std::min<std::uint64_t>(offset - at, zeros.size()));
      }
      archive_write_data(a, item.content.data() + taken, static_cast<std::size_t>(length));
      taken += static_cast<std::size_t>(length);
      at = offset + length;
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace kelo::testing
