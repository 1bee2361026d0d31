/*
 * Tests the version settling rule, the derived product version and the user agent. SettleVersion
 * gets a compiled descriptor text and a starting folder inside a temporary tree with app.json
 * files one and two folders up. The folder contents are changed between calls to walk through each
 * precedence step.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kelvarion::version {
namespace {

using testing::TempDir;

// Layout: cwd is dir/a/b, its parent dir/a holds 9.9.9 and its grandparent dir holds 7.7.7. The
// nearer file wins, so 7.7.7 is never chosen here.
TEST(Version, CompiledDescriptorWinsThenNearbyFileThenDefault) {
  TempDir dir;
  const auto cwd = dir / "a" / "b";
  std::filesystem::create_directories(cwd);
  testing::WriteFile(dir / "a" / "app.json", R"({"info": {"productVersion": "9.9.9"}})");
  testing::WriteFile(dir / "app.json", R"({"info": {"productVersion": "7.7.7"}})");

  EXPECT_EQ(SettleVersion(R"({"info": {"productVersion": "0.2.1-beta"}})", cwd), "0.2.1-beta");
  // Compiled-in descriptor without a version: the nearest usable file counts.
  EXPECT_EQ(SettleVersion(R"({"info": {}})", cwd), "9.9.9");
  // An unusable nearer file is skipped silently.
  testing::WriteFile(cwd / "app.json", "{not json");
  // Invalid JSON in the working folder, and then an empty productVersion, are both passed over for
  // the parent's file.
  EXPECT_EQ(SettleVersion("", cwd), "9.9.9");
  testing::WriteFile(cwd / "app.json", R"({"info": {"productVersion": ""}})");
  EXPECT_EQ(SettleVersion("", cwd), "9.9.9");
  // Three levels up is too far.
  std::filesystem::remove(dir / "a" / "app.json");
  const auto deeper = cwd / "c";
  std::filesystem::create_directories(deeper);
  // From dir/a/b/c, the only file with a version left is dir/app.json, three folders up, so the
  // default is returned.
  EXPECT_EQ(SettleVersion("", deeper), "0.2.1-beta");
}

TEST(Version, ProductVersionAndUserAgent) {
  const struct {
    const char* full;
    const char* want;
  } cases[] = {
      {"v1.0.0-rc.1", "1.0.0"}, {"V2.0", "2.0"},  {"3.1.4", "3.1.4"},
      {"0.2.1-beta", "0.2.1"},  {"vV1.2", "1.2"}, {"Vv1.2", "v1.2"},
  };
  // "Vv1.2" keeps its "v" because the lower-case "v" is checked before the upper-case one is
  // dropped.
  for (const auto& c : cases) EXPECT_EQ(ProductVersionOf(c.full), c.want) << c.full;
  EXPECT_EQ(FullVersion(), "0.2.1-beta");
  EXPECT_EQ(UserAgent(), "Kelvarion/0.2.1");
}

}  // namespace
}  // namespace kelvarion::version
