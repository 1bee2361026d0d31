/*
 * Tests the data root lookup and the layout under it. They cover lexical joining, directory
 * creation with its modes, segment checks and the containment check. EnvGuard sets variables for
 * the length of a test, so each case reads the environment afresh. TempDir gives each test its own
 * folder on disk.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace kelvarion::paths {
namespace {
namespace fs = std::filesystem;

using testing::EnvGuard;
using testing::TempDir;

// Each row holds the override, XDG_DATA_HOME and HOME together with the root they must give. An
// empty override and a relative XDG path fall through to the next source. HOME's doubled trailing
// slashes are cleaned by Join, but the override's trailing slash is kept.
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
  // The override's trailing slash disappears in every derived path, because Join cleans it.
  env.Set("KELVARION_DATA_DIR", "/data/root/");
  EXPECT_EQ(EnginesRoot(), "/data/root/engines");
  EXPECT_EQ(InstancesRoot(), "/data/root/instances");
  EXPECT_EQ(UpdatesRoot(), "/data/root/updates");
  EXPECT_EQ(EnginePath("postgresql", "16.4"), "/data/root/engines/postgresql-16.4");
  EXPECT_EQ(InstancePath("abc"), "/data/root/instances/abc");
}

TEST(Paths, JoinCleansLexically) {
  // The elements join as "/a//b/./c/../d/", which cleans to "/a/b/d".
  EXPECT_EQ(Join({"/a//b", "./c", "../d/"}), "/a/b/d");
  EXPECT_EQ(Join({"rel", "x"}), "rel/x");
  EXPECT_EQ(Clean("/"), "/");
  EXPECT_EQ(Clean(""), ".");
}

// umask cannot be read without being set, so the mask is swapped out and put straight back.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(Paths, EnsureDirectoriesCreatesLayoutAndReportsFailure) {
  TempDir dir;
  const fs::path& tmp = dir.path();
  EnvGuard env;
  env.Set("KELVARION_DATA_DIR", (tmp / "nested" / "root").c_str());
  // A second run over existing folders must also succeed.
  ASSERT_TRUE(EnsureDirectories().has_value());
  ASSERT_TRUE(EnsureDirectories().has_value());  // again: existing folders are fine
  for (const char* sub : {"engines", "instances", "updates"}) {
    EXPECT_TRUE(fs::is_directory(tmp / "nested" / "root" / sub)) << sub;
  }

  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Private from the start, whatever the umask; an older root open to others is closed.
  EXPECT_EQ(mode(tmp / "nested" / "root"), 0700u);
  for (const char* sub : {"engines", "instances", "updates"})
    EXPECT_EQ(mode(tmp / "nested" / "root" / sub), 0700u) << sub;
  // The parent folder is created with the default mode less the umask, not 0700.
  EXPECT_EQ(mode(tmp / "nested"), 0755u & ~currentUmask());
  // An existing root with mode 0755 is tightened to 0700.
  fs::create_directories(tmp / "old");
  ::chmod((tmp / "old").c_str(), 0755);
  env.Set("KELVARION_DATA_DIR", (tmp / "old").c_str());
  ASSERT_TRUE(EnsureDirectories().has_value());
  EXPECT_EQ(mode(tmp / "old"), 0700u);

  // A regular file stands where the root's parent should be, so creating the root fails. The
  // message names the path, which ends in "root".
  testing::WriteFile(tmp / "file", "x");
  env.Set("KELVARION_DATA_DIR", (tmp / "file" / "root").c_str());
  auto st = EnsureDirectories();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("root"), std::string::npos) << st.error().message();
}

TEST(Paths, SafeSegmentsAreVersionLikeTextsOnly) {
  for (const char* ok : {"16.4", "11.4.12", "7.0.0-rc1", "8.0.33+build_2", "latest", "a"}) {
    EXPECT_TRUE(IsSafeSegment(ok)) << ok;
  }
  // The limit is exactly 64 characters: 64 digits pass and 65 fail.
  const std::string tooLong(65, '1');
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string("x/../../evil"),
        std::string("a\\b"), std::string("16.4 "), std::string("a\0b", 3), std::string("/abs"),
        std::string("16\n4"), std::string("16.\xc3\xa9"), tooLong}) {
    EXPECT_FALSE(IsSafeSegment(bad)) << bad;
  }
  EXPECT_TRUE(IsSafeSegment(std::string(64, '1')));
}

TEST(Paths, StaysInsideResolvesDotsAndLinks) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "engines" / "redis-7.0.0");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root / "engines" / "out");
  // The alias is a link to root/engines. It resolves to the real folder, so the last case is
  // inside.
  fs::create_directory_symlink(root / "engines", dir / "alias");  // a root reached through a link
  const struct {
    fs::path root;
    std::string path;
    bool inside;
  } cases[] = {
      {root, (root / "engines/redis-7.0.0").string(), true},
      {root, (root / "engines/not-yet-made/bin").string(), true},
      {root, (root / "engines/redis-x/../../../evil-engine").string(), false},
      {root, (root / "engines/out/bin").string(), false},  // through a link that leaves
      {root, root.string(), false},                        // the root itself is not below it
      {root, (root / ".").string(), false},
      {dir / "alias", (root / "engines/redis-7.0.0").string(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StaysInside(c.root.string(), c.path).has_value(), c.inside) << c.path;
  }
  // The message quotes both paths with the texts as given, unresolved.
  EXPECT_EQ(StaysInside("/data", "/data/../etc").error().message(),
            R"(path "/data/../etc" is outside "/data")");
}

}  // namespace
}  // namespace kelvarion::paths
