// Semantic versions (SemVer 2.0.0): the feed's offered version against the running one. A version
// is offered only when it takes precedence over the running version; build metadata never counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelo::artifacts {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
  std::string build;                    // after "+", kept for display only
};

// The strict grammar: three numbers without leading zeros, optional pre-release and build parts,
// nothing around them. The error names what is wrong, never more than the text's first 64 bytes.
util::Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a comes first, 0 when equal, positive when a is newer.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kelo::artifacts
