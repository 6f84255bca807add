/*
 * Holds the checks and arithmetic that surround a pinned download, without keeping any state. A
 * valid pin comes first: the partial file's name is cut from its digest, so that path is built
 * only after validation. The space rule turns the pinned size into a byte count, which the disk
 * check can compare with what the volume offers. The range parser accepts only a complete,
 * consistent header, so its callers need not check the numbers against each other.
 */
#include "artifacts/artifact_spec.h"

#include <sys/statvfs.h>

#include <cstdio>

#include "util/text_util.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace kelo::artifacts {
namespace fs = std::filesystem;

namespace {

// This is 2^30, so the "GB" in messages is binary: 1610612736 bytes print as "1.5".
constexpr double kBytesPerGb = 1073741824.0;

// An optional single "+", then one or more digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return util::parse_decimal(text);
}

std::string gigabytes(std::uint64_t bytes) {
  // The largest 64-bit count prints as "17179869184.0", 13 characters, which fits the buffer.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / kBytesPerGb);
  return text;
}

}  // namespace

std::string display_path(const fs::path& path) { return util::to_valid_utf8(path.native()); }

util::Status validate_artifact_spec(const ArtifactSpec& spec) {
  if (util::is_blank(spec.label)) return util::fail("Artifact label is empty");
  if (spec.size == 0) return util::fail("Pinned size for '" + spec.label + "' is zero");
  // Exactly 64 hexadecimal digits; partial_artifact_path relies on this length and on the digest
  // holding no path separator.
  bool digest_ok = spec.sha256.size() == 64;
  for (const char c : spec.sha256) digest_ok = digest_ok && util::hex_digit_value(c) >= 0;
  if (!digest_ok) return util::fail("Pinned SHA-256 for '" + spec.label + "' is invalid");
  return util::ok_status();
}

util::Result<std::string> artifact_file_name(const fs::path& destination) {
  // A path that ends in a slash, such as "models/", has an empty last component and is refused.
  const std::string name = destination.filename().native();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return util::fail("Artifact destination has an invalid filename");
  }
  return name;
}

util::Result<fs::path> partial_artifact_path(const fs::path& destination,
                                             const ArtifactSpec& spec) {
  if (auto valid = validate_artifact_spec(spec); !valid) return util::fail(valid.error());
  auto name = artifact_file_name(destination);
  if (!name) return util::fail(name.error());
  // For "models/a.bin" and a digest starting 0123456789abcdef this gives
  // "models/a.bin.0123456789abcdef.part"; a pin with another beginning gets another partial file.
  return destination.parent_path() / (*name + "." + spec.sha256.substr(0, 16) + ".part");
}

std::uint64_t artifact_free_space_need(std::uint64_t size) {
  // Doubling 2^63 would wrap to zero, so such sizes saturate. A size of 1000000000 needs
  // 2067108864 bytes.
  if (size >= (std::uint64_t{1} << 63)) return UINT64_MAX;
  const std::uint64_t twice = size * 2;
  // Compared by subtraction, since the sum itself could overflow.
  if (twice > UINT64_MAX - ARTIFACT_FREE_SPACE_MARGIN) return UINT64_MAX;
  return twice + ARTIFACT_FREE_SPACE_MARGIN;
}

std::optional<std::uint64_t> available_disk_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // The product is taken in 128 bits, as it may exceed 64, and is then capped.
  const auto blocks = static_cast<unsigned __int128>(info.f_bavail);
  const auto bytes = blocks * static_cast<unsigned __int128>(info.f_frsize);
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

util::Status ensure_free_disk_space(const fs::path& folder, std::uint64_t needed,
                                    std::string_view label, const FreeSpaceQuery& query) {
  const auto available = query ? query(folder) : available_disk_space(folder);
  if (!available || *available >= needed) return util::ok_status();
  return util::fail("Not enough free disk space for " + std::string(label) + ": need at least " +
                    std::to_string(needed) + " bytes (" + gigabytes(needed) +
                    " GB free required, " + gigabytes(*available) + " GB available)");
}

util::Result<ContentRange> parse_content_range(std::string_view raw) {
  const std::string_view value = util::trim_white_space(raw);
  const std::string quoted = "'" + std::string(value) + "'";
  if (value.size() < 6 || value.substr(0, 6) != "bytes ") {
    return util::fail("Unsupported Content-Range " + quoted);
  }
  const std::string_view rest = value.substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return util::fail("Malformed Content-Range " + quoted);
  const std::string_view range = rest.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return util::fail("Malformed Content-Range " + quoted);
  const auto start = parse_number(range.substr(0, dash));
  if (!start) return util::fail("Invalid Content-Range start in " + quoted);
  const auto end = parse_number(range.substr(dash + 1));
  if (!end) return util::fail("Invalid Content-Range end in " + quoted);
  const auto total = parse_number(rest.substr(slash + 1));
  if (!total) return util::fail("Invalid Content-Range total in " + quoted);
  // The end is inclusive, so it must stay below the total: "bytes 100-199/200" passes, "bytes
  // 100-200/200" does not.
  if (*end < *start || *end >= *total) return util::fail("Impossible Content-Range " + quoted);
  return ContentRange{*start, *end, *total};
}

}  // namespace kelo::artifacts
