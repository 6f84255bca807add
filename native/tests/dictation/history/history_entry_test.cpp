// The JSON form of the history: the exact compact text written, and what the reader accepts.
#include <gtest/gtest.h>

#include "dictation/history/history_entry.h"

namespace kelo::dictation {
namespace {

// The three entries cover both optional keys present, both left out, and an engine without a time.
// An engine is left out when it has no value, a processing time when it is 0.
TEST(HistoryJsonTest, WritesCompactObjectsWithOptionalKeysOnlyWhenSet) {
  const std::vector<HistoryEntry> entries{
      {"Привет, \"мир\"\n\t😀\\", 1700000000123, "local (cloud fallback)", "whisper", 842},
      {"cloud text", 5, "cloud", std::nullopt, 0},
      {"local, unmeasured", 6, "local", "parakeet", 0},
  };
  const std::string json = encode_history_json(entries);
  // Compared as exact text because key order and spacing are part of the format. Quotes,
  // backslash, newline and tab are escaped, while Cyrillic letters and the emoji stay as plain
  // UTF-8.
  EXPECT_EQ(json,
            "[{\"text\":\"Привет, \\\"мир\\\"\\n\\t😀\\\\\",\"timestamp_ms\":1700000000123,"
            "\"mode\":\"local (cloud fallback)\",\"engine\":\"whisper\",\"processing_ms\":842},"
            "{\"text\":\"cloud text\",\"timestamp_ms\":5,\"mode\":\"cloud\"},"
            "{\"text\":\"local, unmeasured\",\"timestamp_ms\":6,\"mode\":\"local\","
            "\"engine\":\"parakeet\"}]");
  // The keys that were left out come back as no engine and 0 ms, so the round trip yields equal
  // entries.
  auto back = decode_history_json(json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, entries);
  EXPECT_EQ(encode_history_json({}), "[]");
}

// The reader forgives what does not change the meaning, such as key order, unknown keys and white
// space, but returns no partial list: a valid first entry is lost with a faulty second one.
TEST(HistoryJsonTest, ReadsLenientlyButOneFaultInvalidatesTheWholeHistory) {
  struct Case {
    const char* json;
    // A part of the message, not the whole, since the position is added to it.
    const char* error;  // nullptr: accepted
  };
  // Pairs of rows mark the borders. 18446744073709551615 is the largest 64-bit unsigned number and
  // is read, one more is refused. A null engine is accepted, a null processing time is not. An
  // unknown key is ignored, but the same unknown key twice is an error.
  const std::vector<Case> cases{
      {" [ ] ", nullptr},
      {R"([{"mode":"cloud","timestamp_ms":1,"text":"reordered"}])", nullptr},
      {R"([{"text":"a","timestamp_ms":1,"mode":"cloud","engine":null}])", nullptr},
      {R"([{"text":"a","timestamp_ms":1,"mode":"cloud","extra":{"x":[1,2]}}])", nullptr},
      {R"([{"text":"a","timestamp_ms":18446744073709551615,"mode":"cloud"}])", nullptr},
      {R"([{"text":"a","timestamp_ms":1,"mode":"cloud","processing_ms":null}])",
       "invalid type: null, expected u64"},
      {R"([{"text":"a","timestamp_ms":1,"mode":"cloud","processing_ms":-1}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"text":"a","timestamp_ms":1.5,"mode":"cloud"}])", "expected u64"},
      {R"([{"text":"a","timestamp_ms":18446744073709551616,"mode":"cloud"}])", "expected u64"},
      {R"([{"text":"a","mode":"cloud"}])", "missing field `timestamp_ms`"},
      {R"([{"timestamp_ms":1,"mode":"cloud"}])", "missing field `text`"},
      {R"([{"text":"a","timestamp_ms":1}])", "missing field `mode`"},
      {R"([{"text":"a","text":"b","timestamp_ms":1,"mode":"cloud"}])", "duplicate field `text`"},
      {R"([{"text":"a","timestamp_ms":1,"mode":"cloud","x":1,"x":2}])", "duplicate field `x`"},
      {R"([{"text":7,"timestamp_ms":1,"mode":"cloud"}])", "invalid type"},
      {R"([{"text":"a","timestamp_ms":1,"mode":"cloud"},{"text":"b"}])", "missing field"},
      {R"({"text":"a"})", "invalid type"},
      {R"([] [])", "trailing characters"},
      {R"([{"text":"a","timestamp_ms":1,"mode":"cloud"})", "EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = decode_history_json(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(decoded.ok()) << decoded.error();
    } else {
      // Stops here when the text was accepted, since there would be no error to read below.
      ASSERT_FALSE(decoded.ok());
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
      // Every refusal names a position, even the one for empty input.
      EXPECT_NE(decoded.error().find(" at line "), std::string::npos) << decoded.error();
    }
  }
  auto read = decode_history_json(
      R"([{"text":"a","timestamp_ms":1,"mode":"cloud","engine":null,"processing_ms":0}])");
  ASSERT_TRUE(read.ok());
  // A null engine and a processing time of 0 read the same as missing keys, so writing this entry
  // again would drop both.
  EXPECT_EQ(read->at(0).engine, std::nullopt);
  EXPECT_EQ(read->at(0).processing_ms, 0u);
}

}  // namespace
}  // namespace kelo::dictation
