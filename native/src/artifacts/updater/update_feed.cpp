/*
 * Reads the feed's JSON into an UpdateFeed in a single pass. parse_update_feed and read_platform
 * describe their objects as lists of field names and leave the bookkeeping of missing, repeated
 * and unknown members to read_record. The first error stops the reading and travels up as a
 * Status. Texts are stored as they stand: neither the version nor the signature is interpreted
 * here.
 */
#include "artifacts/updater/update_feed.h"

#include "util/json_text_reader.h"

namespace kelo::artifacts {
namespace {

using util::JsonTextReader;
using util::Status;

// One object whose members are the named fields, each required once; `read_field(index)` reads
// the value of field `index`, other members are skipped.
template <std::size_t N, typename ReadField>
Status read_record(JsonTextReader& r, std::string_view record, const std::string_view (&fields)[N],
                   ReadField&& read_field) {
  // Marks fields by their position in `fields`, which is also the index given to `read_field`;
  // reordering a name list means changing its reader too.
  bool seen[N] = {};
  auto read_member = [&](const std::string& key, std::size_t key_start, std::size_t) -> Status {
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i] == key) index = i;
    }
    if (index == N) return r.skip_value();
    // Only known fields are checked for repeats; an unknown member may occur twice.
    if (seen[index]) return util::fail(r.error_at("duplicate field `" + key + "`", key_start));
    seen[index] = true;
    return read_field(index);
  };
  if (auto st = r.read_object("struct " + std::string(record), read_member); !st) return st;
  // Runs after the whole object is read, since members may come in any order. The first absent
  // name in list order is reported.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return util::fail(r.error_here("missing field `" + std::string(fields[i]) + "`"));
  }
  return {};
}

Status read_text(JsonTextReader& r, std::string& out) {
  r.skip_whitespace();
  // Checked before read_string so that null or a number is reported as a wrong type.
  if (r.peek() != '"') return util::fail(r.invalid_type("a string"));
  return r.read_string(out);
}

Status read_platform(JsonTextReader& r, FeedPlatform& out) {
  static constexpr std::string_view kFields[] = {"url", "signature"};
  return read_record(r, "Platform", kFields, [&](std::size_t index) {
    return read_text(r, index == 0 ? out.url : out.signature);
  });
}

// Every entry must be complete, even for platforms this build does not install; one entry without
// a signature fails the whole feed.
Status read_platforms(JsonTextReader& r, std::vector<std::pair<std::string, FeedPlatform>>& out) {
  auto read_member = [&](const std::string& name, std::size_t key_start, std::size_t) -> Status {
    for (const auto& [known, entry] : out) {
      if (known == name) return util::fail(r.error_at("duplicate platform entry", key_start));
    }
    FeedPlatform platform;
    if (auto st = read_platform(r, platform); !st) return st;
    out.emplace_back(name, std::move(platform));
    return {};
  };
  return r.read_object("a map", read_member);
}

}  // namespace

// The pointer leads into `platforms`, so it is valid only while this feed lives and the list is
// unchanged. Null when the name is absent; names match exactly.
const FeedPlatform* UpdateFeed::platform(std::string_view name) const {
  for (const auto& [key, entry] : platforms) {
    if (key == name) return &entry;
  }
  return nullptr;
}

util::Result<UpdateFeed> parse_update_feed(std::string_view text) {
  JsonTextReader r(text);
  UpdateFeed feed;
  static constexpr std::string_view kFields[] = {"version", "notes", "pub_date", "platforms"};
  auto read = read_record(r, "UpdateFeed", kFields, [&](std::size_t index) -> Status {
    switch (index) {
      case 0:
        return read_text(r, feed.version);
      case 1:
        return read_text(r, feed.notes);
      case 2:
        return read_text(r, feed.pub_date);
      default:
        return read_platforms(r, feed.platforms);
    }
  });
  // Looked at only after a successful read, so an earlier error is not replaced by this one.
  if (read) {
    r.skip_whitespace();
    if (!r.at_end()) read = util::fail(r.error_here("trailing characters"));
  }
  if (!read) return util::fail("invalid feed: " + read.error());
  return feed;
}

}  // namespace kelo::artifacts
