// The rules every pinned download shares: the pinned artifact record and its validation, the
// partial file beside the destination, the free-space rule and the server's Content-Range header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engines/support/pinned_artifact.h"
#include "util/result.h"

namespace kelo::artifacts {

// Room kept free beyond twice the pinned size.
inline constexpr std::uint64_t ARTIFACT_FREE_SPACE_MARGIN = 67108864;

// One pinned download (label, url, sha256, size), shared with the engines' model tables.
using engines::ArtifactSpec;

// The three numbers of "bytes start-end/total", with start <= end < total.
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// "Artifact label is empty", "Pinned size for '{label}' is zero", "Pinned SHA-256 for '{label}' is
// invalid", checked in that order.
util::Status validate_artifact_spec(const ArtifactSpec& spec);

// The destination's last component as text, or "Artifact destination has an invalid filename" when
// there is none, it is "." or "..", or it is not valid UTF-8.
util::Result<std::string> artifact_file_name(const std::filesystem::path& destination);

// Beside the destination: its name + "." + the first 16 characters of its pinned digest
// + ".part".
util::Result<std::filesystem::path> partial_artifact_path(const std::filesystem::path& destination,
                                                          const ArtifactSpec& spec);

// 2 × size + ARTIFACT_FREE_SPACE_MARGIN, or the largest 64-bit value when that does not fit.
std::uint64_t artifact_free_space_need(std::uint64_t size);

// Bytes available to the current user on the folder's volume; none when the query fails.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// statvfs: f_bavail × f_frsize.
std::optional<std::uint64_t> available_disk_space(const std::filesystem::path& folder);

// "Not enough free disk space for {label}: need at least {bytes} bytes ({gb} GB free required,
// {gb} GB available)". A failed query never blocks a download.
util::Status ensure_free_disk_space(const std::filesystem::path& folder, std::uint64_t needed,
                                    std::string_view label, const FreeSpaceQuery& query = {});

util::Result<ContentRange> parse_content_range(std::string_view value);

// How a path appears in messages.
std::string display_path(const std::filesystem::path& path);

}  // namespace kelo::artifacts
