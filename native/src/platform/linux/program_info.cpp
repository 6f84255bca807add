// Reads the DT_NEEDED names of a 64-bit little-endian ELF file (the only kind this build runs).
#include "platform/program_info.h"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace kelo::platform {

namespace {
// Copies the bytes at `offset` straight into `out`. False means that the seek failed or the file
// was too short; the stream then stays failed, so later reads fail as well.
template <typename T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(&out), sizeof out);
  return static_cast<bool>(in);
}
}  // namespace

util::Result<std::vector<std::string>> required_shared_libraries(
    const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return util::fail("cannot open the program file");
  Elf64_Ehdr header{};
  // Class and byte order must match this build because the structures are read as raw bytes. The
  // entry size is checked since the table below is indexed in steps of sizeof(Elf64_Phdr).
  if (!read_at(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return util::fail("not a 64-bit ELF program");
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!read_at(in, header.e_phoff + i * sizeof(Elf64_Phdr), segments[i])) {
      return util::fail("truncated program headers");
    }
  }
  const Elf64_Phdr* dynamic = nullptr;
  for (const auto& segment : segments) {
    if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
  }
  std::vector<std::string> names;
  if (dynamic == nullptr) return names;  // statically linked

  std::vector<std::uint64_t> needed;
  std::uint64_t string_table = 0;
  // A trailing partial entry is ignored: with 16-byte entries, a section of 40 bytes gives entries
  // at 0 and 16, and the last 8 bytes are not read.
  for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->p_filesz; at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry{};
    if (!read_at(in, dynamic->p_offset + at, entry)) return util::fail("truncated dynamic section");
    if (entry.d_tag == DT_NULL) break;
    // The value is an offset into the string table, whose address may come later in the section,
    // so the names are looked up after the loop.
    if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_STRTAB) string_table = entry.d_un.d_ptr;
  }
  if (needed.empty()) return names;
  // The string table is given as an address; find the loaded segment that holds it.
  std::uint64_t table_offset = 0;
  bool mapped = false;
  for (const auto& segment : segments) {
    if (segment.p_type == PT_LOAD && string_table >= segment.p_vaddr &&
        string_table < segment.p_vaddr + segment.p_filesz) {
      // Turns the address into a file position: address 0x1400 in a segment loaded at 0x1000 from
      // file offset 0x400 gives 0x800.
      table_offset = string_table - segment.p_vaddr + segment.p_offset;
      mapped = true;
    }
  }
  if (!mapped) return util::fail("dynamic string table outside the file");
  for (const auto offset : needed) {
    in.seekg(static_cast<std::streamoff>(table_offset + offset));
    std::string name;
    std::getline(in, name, '\0');
    if (!in) return util::fail("truncated dynamic string table");
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace kelo::platform
