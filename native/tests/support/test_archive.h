// Writes tar and ZIP archives with libarchive for tests, entry by entry, so a test can put in what
// no packing tool would: links named like wanted files, "../" and absolute names, duplicates.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::testing {

struct ArchiveItem {
  enum class Kind { File, Folder, Symlink, Hardlink };
  std::string path;
  std::string content;  // a file's bytes
  Kind kind = Kind::File;
  std::string target;  // a link's target

  static ArchiveItem file(std::string path, std::string content) {
    return {std::move(path), std::move(content), Kind::File, {}};
  }
  static ArchiveItem folder(std::string path) { return {std::move(path), {}, Kind::Folder, {}}; }
  static ArchiveItem symlink(std::string path, std::string target) {
    return {std::move(path), {}, Kind::Symlink, std::move(target)};
  }
  static ArchiveItem hardlink(std::string path, std::string target) {
    return {std::move(path), {}, Kind::Hardlink, std::move(target)};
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
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace kelo::testing
