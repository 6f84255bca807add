/*
 * Checks the reading of the update feed's JSON: one feed that is accepted and looked up by
 * platform, one with everything empty, and a table of refused texts. A refusal is compared as a
 * whole message, including the line and column, so both the kind of error and the place where
 * reading stopped are fixed by the tests.
 */
#include "artifacts/updater/update_feed.h"

#include <gtest/gtest.h>

using kelo::artifacts::parse_update_feed;

// Unknown members are skipped at both levels, here "extra" with its nested values and "size"
// inside a platform. The two platforms list their members in different orders, so order must not
// matter.
TEST(UpdateFeed, ReadsTheFeedAndItsPlatforms) {
  auto feed = parse_update_feed(R"({
    "version": "1.2.0",
    "notes": "Fixes",
    "pub_date": "2025-03-14T09:26:53Z",
    "extra": {"ignored": [1, 2, {"x": null}]},
    "platforms": {
      "windows-x86_64": {"signature": "c2ln", "url": "https://example.com/k.msi"},
      "linux-x86_64": {"url": "https://example.com/k.sh", "signature": "c2lnMg==", "size": 3}
    }
  })");
  ASSERT_TRUE(feed.ok()) << feed.error();
  EXPECT_EQ(feed->version, "1.2.0");
  EXPECT_EQ(feed->notes, "Fixes");
  EXPECT_EQ(feed->pub_date, "2025-03-14T09:26:53Z");
  ASSERT_EQ(feed->platforms.size(), 2u);
  // The lookup goes by the exact platform key and gives a null pointer for an absent one, hence
  // the assertion before the entry is read.
  const auto* linux_entry = feed->platform("linux-x86_64");
  ASSERT_NE(linux_entry, nullptr);
  EXPECT_EQ(linux_entry->url, "https://example.com/k.sh");
  EXPECT_EQ(linux_entry->signature, "c2lnMg==");
  EXPECT_EQ(feed->platform("darwin-aarch64"), nullptr);

  // Empty strings and an empty platform map are accepted; what is refused below is a member that
  // is missing.
  auto empty = parse_update_feed(R"({"version":"1.0.0","notes":"","pub_date":"","platforms":{}})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->platforms.empty());
}

TEST(UpdateFeed, RefusesWhatIsNotTheFeed) {
  const std::string platform = R"("linux-x86_64":{"url":"u","signature":"s"})";
  // Columns count from 1. A wrong value or a repeated key is reported at its first character: the
  // second "version" starts at column 16. A missing field is reported one past the closing brace:
  // the 44-character text without platforms gives column 45.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid feed: EOF while parsing a value at line 1 column 1"},
      {"[]", "invalid feed: invalid type: sequence, expected struct UpdateFeed at line 1 column 1"},
      {R"({"version":"1.2.0","notes":"","pub_date":""})",
       "invalid feed: missing field `platforms` at line 1 column 45"},
      {R"({"version":1,"notes":"","pub_date":"","platforms":{}})",
       "invalid feed: invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1","version":"2","notes":"","pub_date":"","platforms":{}})",
       "invalid feed: duplicate field `version` at line 1 column 16"},
      {R"({"version":"1","notes":"","pub_date":"","platforms":{}} x)",
       "invalid feed: trailing characters at line 1 column 57"},
      {R"({"version":"1","notes":"","pub_date":"","platforms":{)" + platform + "," + platform +
           "}}",
       "invalid feed: duplicate platform entry at line 1 column 97"},
      {R"({"version":"1","notes":"","pub_date":"","platforms":{"linux-x86_64":{"url":"u"}}})",
       "invalid feed: missing field `signature` at line 1 column 80"},
      {R"({"version":"1","notes":"","pub_date":"","platforms":{"linux-x86_64":"u"}})",
       "invalid feed: invalid type: string, expected struct Platform at line 1 column 69"},
      {R"({"version":"1","notes":"","pub_date":"","platforms":[]})",
       "invalid feed: invalid type: sequence, expected a map at line 1 column 53"},
      {R"({"version":"1","notes":"","pub_date":"","platforms":{},})",
       "invalid feed: trailing comma at line 1 column 56"},
  };
  for (const auto& c : cases) {
    auto feed = parse_update_feed(c.text);
    ASSERT_FALSE(feed.ok()) << c.text;
    EXPECT_EQ(feed.error(), c.error) << c.text;
  }
}
