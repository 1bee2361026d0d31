#include "paths/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kelvarion::paths {
namespace {
namespace fs = std::filesystem;

using testing::EnvGuard;
using testing::TempDir;

TEST(Paths, DataRootFollowsOverrideThenXdgThenHome) {
  const struct {
    const char* dataDir;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/srv/k data/", "/x", "/home/u", "/srv/k data/"},  // used unchanged
      {"", "/x/share", "/home/u", "/x/share/kelvarion"},
      {nullptr, "relative/share", "/home/u", "/home/u/.local/share/kelvarion"},
      {nullptr, nullptr, "/home/u//", "/home/u/.local/share/kelvarion"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("KELVARION_DATA_DIR", c.dataDir);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(AppDataRoot(), c.want);
  }
}

TEST(Paths, LayoutUnderTheRoot) {
  EnvGuard env;
  env.Set("KELVARION_DATA_DIR", "/data/root/");
  EXPECT_EQ(EnginesRoot(), "/data/root/engines");
  EXPECT_EQ(InstancesRoot(), "/data/root/instances");
  EXPECT_EQ(UpdatesRoot(), "/data/root/updates");
  EXPECT_EQ(EnginePath("postgresql", "16.4"), "/data/root/engines/postgresql-16.4");
  EXPECT_EQ(InstancePath("abc"), "/data/root/instances/abc");
}

TEST(Paths, JoinCleansLexically) {
  EXPECT_EQ(Join({"/a//b", "./c", "../d/"}), "/a/b/d");
  EXPECT_EQ(Join({"rel", "x"}), "rel/x");
  EXPECT_EQ(Clean("/"), "/");
  EXPECT_EQ(Clean(""), ".");
}

TEST(Paths, EnsureDirectoriesCreatesLayoutAndReportsFailure) {
  TempDir dir;
  const fs::path& tmp = dir.path();
  EnvGuard env;
  env.Set("KELVARION_DATA_DIR", (tmp / "nested" / "root").c_str());
  ASSERT_TRUE(EnsureDirectories().has_value());
  ASSERT_TRUE(EnsureDirectories().has_value());  // again: existing folders are fine
  for (const char* sub : {"engines", "instances", "updates"}) {
    EXPECT_TRUE(fs::is_directory(tmp / "nested" / "root" / sub)) << sub;
  }

  testing::WriteFile(tmp / "file", "x");
  env.Set("KELVARION_DATA_DIR", (tmp / "file" / "root").c_str());
  auto st = EnsureDirectories();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("root"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace kelvarion::paths
