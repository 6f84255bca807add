// The shared rules of pinned downloads: validation order, partial file names, the free-space rule
// and its message, the Content-Range parser and the time budget.
#include "artifacts/artifact_spec.h"

#include <gtest/gtest.h>

#include "artifacts/download_engine.h"

using namespace kelo::artifacts;
namespace fs = std::filesystem;

namespace {
// 64 hex digits, the length of a SHA-256 in text. The cases below cut, extend or alter it to get
// digests that are wrong in just one way.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Success becomes the empty string, so one table column can hold both the expected error and
// "accepted".
std::string error_of(const kelo::util::Status& status) { return status ? "" : status.error(); }
}  // namespace

// Rows with several faults at once fix the order of the checks: label, then size, then digest.
// Callers see only the first message.
TEST(ArtifactSpec, ValidationOrder) {
  struct Case {
    ArtifactSpec spec;
    std::string expected;
  };
  // The bytes C2 A0 are a no-break space in UTF-8, so a blank label is judged by more than ASCII
  // spaces. Digests of 63 and 65 digits and one starting with "g" are refused, upper-case hex is
  // accepted, and an empty URL is not an error here.
  const Case cases[] = {
      // The label is checked first, even when size and digest are wrong too.
      {{"   ", "https://h/x", "zz", 0}, "Artifact label is empty"},
      {{"\t\n", "https://h/x", kDigest, 1}, "Artifact label is empty"},
      {{"\xC2\xA0", "https://h/x", kDigest, 1}, "Artifact label is empty"},
      {{"ggml-base.bin", "https://h/x", "zz", 0}, "Pinned size for 'ggml-base.bin' is zero"},
      {{"encoder.onnx", "", kDigest.substr(1), 5}, "Pinned SHA-256 for 'encoder.onnx' is invalid"},
      {{"encoder.onnx", "", kDigest + "0", 5}, "Pinned SHA-256 for 'encoder.onnx' is invalid"},
      {{"encoder.onnx", "", "g" + kDigest.substr(1), 5},
       "Pinned SHA-256 for 'encoder.onnx' is invalid"},
      {{"encoder.onnx", "", kDigest, 5}, ""},
      {{"Sherpa ONNX CUDA runtime", "", "ABCDEF" + kDigest.substr(6), 5}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_artifact_spec(c.spec)), c.expected) << c.spec.label;
  }
}

TEST(ArtifactSpec, PartialFileNames) {
  // The first 16 digits are in upper case to show that the partial name takes them as written. The
  // same digest in lower case would give another name, and a partial file under the old one would
  // not be found.
  const ArtifactSpec spec{"encoder.onnx", "https://h/e", "ABCDEF0123456789" + kDigest.substr(16),
                          10};
  struct Case {
    fs::path destination;
    std::string expected;  // empty: invalid
  };
  // A relative destination stays relative. The refused paths end in a dot name, a slash or a name
  // that is not valid UTF-8, since the byte FF never occurs in that encoding.
  const Case cases[] = {
      {"/data/models/parakeet-v3/encoder.onnx",
       "/data/models/parakeet-v3/encoder.onnx.ABCDEF0123456789.part"},
      {"ggml-base.bin", "ggml-base.bin.ABCDEF0123456789.part"},
      {"/data/models/..", ""},
      {"/data/models/.", ""},
      {"/data/models/", ""},
      {"/", ""},
      {"/data/models/bad-\xFF.bin", ""},
  };
  for (const auto& c : cases) {
    auto partial = partial_artifact_path(c.destination, spec);
    if (c.expected.empty()) {
      ASSERT_FALSE(partial) << c.destination;
      EXPECT_EQ(partial.error(), "Artifact destination has an invalid filename");
    } else {
      ASSERT_TRUE(partial) << partial.error();
      EXPECT_EQ(partial->string(), c.expected);
    }
  }
  // The pinned record is validated before the path is looked at.
  auto bad = partial_artifact_path("/data/x", ArtifactSpec{"x", "", "short", 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Pinned SHA-256 for 'x' is invalid");
}

// The need is twice the size plus a fixed margin, held at UINT64_MAX where the sum would overflow.
TEST(ArtifactSpec, FreeSpaceRule) {
  EXPECT_EQ(artifact_free_space_need(0), ARTIFACT_FREE_SPACE_MARGIN);
  // 2 * 652184281 = 1304368562, and the margin of 67108864 brings it to 1371477426.
  EXPECT_EQ(artifact_free_space_need(652184281), 1371477426u);
  // Doubling still fits, giving 2^64 - 2, but adding the margin does not.
  EXPECT_EQ(artifact_free_space_need((std::uint64_t{1} << 63) - 1), UINT64_MAX);
  // Here the doubling itself overflows. Wrapped arithmetic would give 0 and ask for the margin
  // alone.
  EXPECT_EQ(artifact_free_space_need(std::uint64_t{1} << 63), UINT64_MAX);
  EXPECT_EQ(artifact_free_space_need(UINT64_MAX), UINT64_MAX);
  // The largest size whose need still fits. The division drops a remainder of 1, so the result is
  // UINT64_MAX - 1 and not the capped value.
  EXPECT_EQ(artifact_free_space_need((UINT64_MAX - ARTIFACT_FREE_SPACE_MARGIN) / 2),
            (UINT64_MAX - ARTIFACT_FREE_SPACE_MARGIN) / 2 * 2 + ARTIFACT_FREE_SPACE_MARGIN);
}

TEST(ArtifactSpec, FreeSpaceCheck) {
  const std::uint64_t gib = 1073741824;
  // Stands in for the disk query with a fixed answer, where nullopt means that the query failed.
  auto with = [](std::optional<std::uint64_t> available) {
    return [available](const fs::path&) { return available; };
  };
  // The amount passed is the finished need, so nothing is doubled or added here. The "GB" of the
  // message are units of 2^30 bytes: 2147483648 prints as 2.0.
  EXPECT_EQ(error_of(ensure_free_disk_space("/m", 2 * gib, "ggml-base.bin", with(gib * 3 / 2))),
            "Not enough free disk space for ggml-base.bin: need at least 2147483648 bytes (2.0 GB "
            "free required, 1.5 GB available)");
  // Exactly enough counts as enough.
  EXPECT_TRUE(ensure_free_disk_space("/m", 2 * gib, "x", with(2 * gib)));
  // A query that fails never blocks a download.
  EXPECT_TRUE(ensure_free_disk_space("/m", UINT64_MAX, "x", with(std::nullopt)));
  // The real query answers for an existing folder and fails for a missing one.
  EXPECT_TRUE(available_disk_space(fs::temp_directory_path()).has_value());
  EXPECT_FALSE(available_disk_space("/no/such/folder/anywhere").has_value());
}

TEST(ArtifactSpec, ContentRangeTable) {
  struct Case {
    std::string value;
    std::optional<ContentRange> expected;
    std::string error;
  };
  // Blanks around the value and a single plus sign before a number are accepted, but the unit must
  // be lower-case "bytes". The end is inclusive and has to lie below the total, so 0-99/100 passes
  // and 0-100/100 is impossible. The largest accepted row ends at 2^64 - 2 with a total of 2^64 -
  // 1, and a start of 2^64 no longer fits. "1O" ends in the letter O.
  const Case cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}, ""},
      {"  bytes 0-99/100 \t", ContentRange{0, 99, 100}, ""},
      {"bytes +0-+9/+10", ContentRange{0, 9, 10}, ""},
      {"bytes 1000-4999/5000", ContentRange{1000, 4999, 5000}, ""},
      {"bytes 0-18446744073709551614/18446744073709551615",
       ContentRange{0, 18446744073709551614u, 18446744073709551615u}, ""},
      {"Bytes 0-99/100", std::nullopt, "Unsupported Content-Range 'Bytes 0-99/100'"},
      {"bytes", std::nullopt, "Unsupported Content-Range 'bytes'"},
      {"items 0-1/2", std::nullopt, "Unsupported Content-Range 'items 0-1/2'"},
      {"bytes 0-99", std::nullopt, "Malformed Content-Range 'bytes 0-99'"},
      {"bytes */100", std::nullopt, "Malformed Content-Range 'bytes */100'"},
      {"bytes 5/10", std::nullopt, "Malformed Content-Range 'bytes 5/10'"},
      {"bytes -5-9/10", std::nullopt, "Invalid Content-Range start in 'bytes -5-9/10'"},
      {"bytes ++1-9/10", std::nullopt, "Invalid Content-Range start in 'bytes ++1-9/10'"},
      {"bytes 18446744073709551616-9/10", std::nullopt,
       "Invalid Content-Range start in 'bytes 18446744073709551616-9/10'"},
      {"bytes 0- 9/10", std::nullopt, "Invalid Content-Range end in 'bytes 0- 9/10'"},
      {"bytes 0-/10", std::nullopt, "Invalid Content-Range end in 'bytes 0-/10'"},
      {"bytes 0-9/1O", std::nullopt, "Invalid Content-Range total in 'bytes 0-9/1O'"},
      {"bytes 0-9/*", std::nullopt, "Invalid Content-Range total in 'bytes 0-9/*'"},
      {"bytes 0-100/100", std::nullopt, "Impossible Content-Range 'bytes 0-100/100'"},
      {"bytes 5-4/10", std::nullopt, "Impossible Content-Range 'bytes 5-4/10'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_content_range(c.value);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.value << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(parsed) << c.value;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(ArtifactSpec, TimeBudget) {
  // The default rate is 50000 bytes per second, which would give 200 seconds here, so the minimum
  // of 600 applies.
  EXPECT_EQ(artifact_time_budget(10000000).count(), 600);
  EXPECT_EQ(artifact_time_budget(100000000).count(), 2000);
  // 652184281 / 50000 is 13043.68, and the fraction is dropped.
  EXPECT_EQ(artifact_time_budget(652184281).count(), 13043);
  // With a minimum of one second passed in, a single byte still gets that second and not a budget
  // of zero.
  EXPECT_EQ(artifact_time_budget(1, std::chrono::seconds(1), 1000).count(), 1);
}
