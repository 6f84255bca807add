/*
 * Parses a version strictly and orders two parsed versions. parse_semver cuts off the build part,
 * then the pre-release part, and reads the three numbers from what remains; compare_semver looks
 * at the numbers first and at the pre-release identifiers only when those are equal. The
 * comparison relies on the parser having refused leading zeros, so a SemVer filled in by hand must
 * keep that rule.
 */
#include "artifacts/updater/semver.h"

#include <algorithm>

#include "util/text_util.h"

namespace kelo::artifacts {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Makes untrusted text fit for an error message: at most 64 bytes, with everything outside
// printable ASCII shown as '?'. That also hides a UTF-8 character cut in half at the limit.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  for (char& c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) c = '?';
  }
  return "\"" + shown + (text.size() > kShown ? "...\"" : "\"");
}

util::Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return util::fail(std::string(what) + " is not a number");
  // A lone "0" is allowed, "01" is not.
  if (part.size() > 1 && part.front() == '0') {
    return util::fail(std::string(what) + " has a leading zero");
  }
  const auto value = util::parse_decimal(part);
  if (!value) return util::fail(std::string(what) + " is too large");
  return *value;
}

// For "alpha.1" the first pass takes "alpha" and moves `at` to 6, and the second finds no dot and
// takes "1". An empty part or a trailing dot ends in an empty identifier and fails. With
// `numeric_rule`, "01" is refused but "01a" passes, being alphanumeric.
util::Status check_identifiers(std::string_view part, std::string_view what, bool numeric_rule,
                               std::vector<std::string>* out) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = part.find('.', at);
    const std::string_view id =
        part.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (id.empty()) return util::fail(std::string(what) + " has an empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return util::fail(std::string(what) + " has a character outside [0-9A-Za-z-]");
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') {
      return util::fail(std::string(what) + " has a numeric identifier with a leading zero");
    }
    if (out != nullptr) out->emplace_back(id);
    if (dot == std::string_view::npos) return {};
    at = dot + 1;
  }
}

// Numeric identifiers are compared as numbers (longer is larger, having no leading zeros) and
// come before alphanumeric ones, which compare in ASCII order.
int compare_identifier(const std::string& a, const std::string& b) {
  // No conversion to an integer is needed, so numeric identifiers of any length compare without
  // overflow: "9" comes before "10" because it is shorter.
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

util::Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return util::fail("invalid version " + quoted(text) + ": " + why);
  };
  std::string_view core = text;
  std::string_view prerelease, build;
  bool has_prerelease = false, has_build = false;
  // The build part must go first, as it may itself contain '-': in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    prerelease = core.substr(dash + 1);
    core = core.substr(0, dash);
    // The flag tells "1.0.0-", which must fail with an empty identifier, from "1.0.0", which has
    // no pre-release.
    has_prerelease = true;
  }
  SemVer version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view kNames[] = {"major version", "minor version", "patch version"};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', at);
    if ((i < 2) == (dot == std::string_view::npos)) {
      return invalid("expected three numbers separated by dots");
    }
    const std::string_view part = core.substr(at, i < 2 ? dot - at : std::string_view::npos);
    auto number = parse_number(part, kNames[i]);
    if (!number) return invalid(number.error());
    *parts[i] = *number;
    at = dot + 1;
  }
  if (has_prerelease) {
    if (auto ok = check_identifiers(prerelease, "pre-release", true, &version.prerelease); !ok) {
      return invalid(ok.error());
    }
  }
  if (has_build) {
    // Build identifiers may have leading zeros and are checked without being collected; the text
    // is stored whole.
    if (auto ok = check_identifiers(build, "build metadata", false, nullptr); !ok) {
      return invalid(ok.error());
    }
    version.build = std::string(build);
  }
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  const std::uint64_t left[] = {a.major, a.minor, a.patch};
  const std::uint64_t right[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  // A release takes precedence over any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list is newer: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace kelo::artifacts
