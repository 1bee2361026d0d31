#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/internal.h"
#include "updater/updater.h"

namespace kelvarion::updater {
namespace {

using ::testing::ElementsAreArray;

TEST(SemVer, PrecedenceFollowsTheStandardWithItsLeniencies) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "v1.2.3", 0},
      {"1.2.3", "1.2.3-beta", 1},
      {"1.2.3-alpha.2", "1.2.3-alpha.10", -1},    // numeric identifiers compare as numbers
      {"1.2.3-alpha.1", "1.2.3-alpha.beta", -1},  // numeric ranks below alphanumeric
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},       // more identifiers rank higher
      {"1.2", "1.2.0", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.2.3-rc.1+build.1", "1.2.3-rc.1+build.2", 0},
      {"0.2.1", "0.2.1-beta", 1},
      {"0.2.1-beta", "0.2.1-beta", 0},
      {"0.2.2-alpha", "0.2.1", 1},  // the core decides before the pre-release
      {"1.10.0", "1.9.9", 1},       // parts compare as numbers, not texts
      {"2.0.0", "10.0.0", -1},
      {" V1.0.0 ", "1.0.0", 0},
      {"01.002.0003", "1.2.3", 0},  // leading zeros are accepted
      {"1.2.3-alpha.007", "1.2.3-alpha.7", 0},
      {"1.x.3", "1.0.3", 0},  // a non-numeric part counts as 0
      {"", "0.0.0", 0},
      {"1.2.3.9", "1.2.3", 0},           // parts after the third are ignored
      {"1.0.0-Beta", "1.0.0-beta", -1},  // texts compare byte by byte
      {"1.0.0-alpha.99999999999999999999", "1.0.0-alpha.100", 1},  // no overflow
      {"1.0.0-", "1.0.0", 0},  // a trailing "-" carries no pre-release
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareSemVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareSemVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(SemVer, ParseSplitsCoreAndPreRelease) {
  const struct {
    const char* text;
    int64_t major, minor, patch;
    std::vector<std::string> pre;
  } cases[] = {
      {"v1.2.3-alpha.1+build.5", 1, 2, 3, {"alpha", "1"}},
      {"1.2.3-rc-1.x", 1, 2, 3, {"rc-1", "x"}},  // only the first "-" starts the pre-release
      {"1.2.3-", 1, 2, 3, {}},
      {"1.2.3-a..b", 1, 2, 3, {"a", "", "b"}},
      {"7", 7, 0, 0, {}},
      {"1.-2.3", 1, 0, 0, {"2", "3"}},
      {"\t2.0 ", 2, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const SemVer v = parseSemVer(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_THAT(v.preRelease, ElementsAreArray(c.pre)) << c.text;
  }
}

TEST(SemVer, CleanTrimsThenDropsOneLowerThenOneUpperV) {
  EXPECT_EQ(cleanVersion("  v0.2.1-beta\n"), "0.2.1-beta");
  EXPECT_EQ(cleanVersion("V2.0"), "2.0");
  EXPECT_EQ(cleanVersion("vV3"), "3");
  EXPECT_EQ(cleanVersion("Vv3"), "v3");
  EXPECT_EQ(cleanVersion("vv3"), "v3");
}

}  // namespace
}  // namespace kelvarion::updater
