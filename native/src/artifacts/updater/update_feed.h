// The update feed "latest.json": the newest release, its notes and date, and per platform the
// package location and its signature (Base64 of the minisign signature file). Read strictly: every
// member present once with its type, nothing after the object; members this program does not know
// are passed over, so the feed can grow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kelo::artifacts {

// The platform entry this build installs.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct FeedPlatform {
  std::string url;
  std::string signature;
};

struct UpdateFeed {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::vector<std::pair<std::string, FeedPlatform>> platforms;  // in feed order

  const FeedPlatform* platform(std::string_view name) const;
};

// Errors read "invalid feed: <what> at line L column C"; string contents never enter them.
util::Result<UpdateFeed> parse_update_feed(std::string_view text);

}  // namespace kelo::artifacts
