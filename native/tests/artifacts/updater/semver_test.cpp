/*
 * Checks version parsing and ordering through two tables of cases. The first table parses two
 * texts, compares them in both directions and looks at the sign alone. The second pairs each text
 * with its full error message, or with an empty string when the text is valid, and then reads the
 * fields of one parsed version. Comparing needs two parsed values, so each parse is asserted
 * before its result is dereferenced.
 */
#include "artifacts/updater/semver.h"

#include <gtest/gtest.h>

using kelo::artifacts::compare_semver;
using kelo::artifacts::parse_semver;

TEST(SemVer, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
  };
  // Several pairs come out wrong when compared as text: "1.0.9" sorts after "1.0.10" and "beta.2"
  // after "beta.11". The last pair holds the two largest unsigned 64-bit values, which a
  // conversion to double would make equal.
  const Case cases[] = {
      {"1.2.0", "1.0.10", 1},
      {"1.0.10", "1.0.10", 0},
      {"1.0.9", "1.0.10", -1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"0.1.0", "0.0.99", 1},
      {"1.0.10-rc.1", "1.0.10", -1},
      {"1.0.11-alpha", "1.0.10", 1},
      {"1.0.10+build.5", "1.0.10", 0},
      {"1.0.0-alpha+x", "1.0.0-alpha+y", 0},
      // The ordering example of the SemVer 2.0.0 text, pairwise.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-10", "1.0.0-a", -1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a.ok()) << c.a << ": " << a.error();
    ASSERT_TRUE(b.ok()) << c.b << ": " << b.error();
    // The result may be any positive or negative int, so it is reduced to a sign: 7 gives 1 - 0 =
    // 1, and -3 gives 0 - 1 = -1.
    const int got = compare_semver(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; a comparison that ignored one side could still
    // pass the first check.
    const int back = compare_semver(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(SemVer, StrictGrammar) {
  struct Case {
    const char* text;
    const char* error;  // empty: valid
  };
  // The number of dots decides the message first: "1.2" has two parts, while "1.2." has three with
  // an empty last one, so there the patch is blamed.
  const Case cases[] = {
      {"1.2.3-rc.1+build.7", ""},
      {"0.0.0", ""},
      {"1.2.3-0a.-", ""},
      {"v1.2.3", "invalid version \"v1.2.3\": major version is not a number"},
      {"1.2", "invalid version \"1.2\": expected three numbers separated by dots"},
      {"1.2.3.4", "invalid version \"1.2.3.4\": expected three numbers separated by dots"},
      {"01.2.3", "invalid version \"01.2.3\": major version has a leading zero"},
      {"1.02.3", "invalid version \"1.02.3\": minor version has a leading zero"},
      {"1.2.", "invalid version \"1.2.\": patch version is not a number"},
      {" 1.2.3", "invalid version \" 1.2.3\": major version is not a number"},
      {"1.2.3 ", "invalid version \"1.2.3 \": patch version is not a number"},
      {"1.2.3-", "invalid version \"1.2.3-\": pre-release has an empty identifier"},
      {"1.2.3-a..b", "invalid version \"1.2.3-a..b\": pre-release has an empty identifier"},
      {"1.2.3-01",
       "invalid version \"1.2.3-01\": pre-release has a numeric identifier with a "
       "leading zero"},
      {"1.2.3-a_b",
       "invalid version \"1.2.3-a_b\": pre-release has a character outside "
       "[0-9A-Za-z-]"},
      {"1.2.3+", "invalid version \"1.2.3+\": build metadata has an empty identifier"},
      {"1.2.3+a+b",
       "invalid version \"1.2.3+a+b\": build metadata has a character outside "
       "[0-9A-Za-z-]"},
      {"18446744073709551616.0.0",
       "invalid version \"18446744073709551616.0.0\": major version is too large"},
      {"", "invalid version \"\": expected three numbers separated by dots"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_semver(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  auto full = parse_semver("1.2.3-rc.1+build.7");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->major, 1u);
  EXPECT_EQ(full->minor, 2u);
  EXPECT_EQ(full->patch, 3u);
  EXPECT_EQ(full->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full->build, "build.7");
  // A long or unprintable text is shown cut and cleaned.
  auto noisy = parse_semver(std::string(100, 'x') + "\n");
  ASSERT_FALSE(noisy.ok());
  // The text has 101 bytes, of which 64 are quoted before the dots. It has no dot itself, so the
  // count of parts is reported and not the bad major version.
  EXPECT_EQ(noisy.error(), "invalid version \"" + std::string(64, 'x') +
                               "...\": expected three numbers separated by dots");
}
