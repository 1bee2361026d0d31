/*
 * Runs the autostart functions against a temporary XDG_CONFIG_HOME, with environment changes made
 * through EnvGuard. The tests cover path resolution, repeated enable and disable, a folder where
 * the entry should be, a read-only autostart folder, and the Exec quoting rules.
 */
#include "autostart/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "support/test_support.h"

namespace kelvarion::autostart {
namespace {

using testing::EnvGuard;
using ::testing::HasSubstr;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(Autostart, EnableWritesOneEntryForThisExecutableAndDisableIsIdempotent) {
  TempDir dir;
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_EQ(EntryPath(), (dir / "autostart" / "kelvarion.desktop").string());
  EXPECT_FALSE(IsEnabled().value());

  ASSERT_TRUE(Enable());
  // A second Enable must replace the first entry and leave no second file.
  ASSERT_TRUE(Enable());
  EXPECT_TRUE(IsEnabled().value());
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string entry = base::ReadFile(EntryPath()).value();
  EXPECT_THAT(entry, HasSubstr("[Desktop Entry]\nType=Application\nName=Kelvarion\n"));
  // A path with no special characters only gains the surrounding quotes.
  EXPECT_THAT(entry, HasSubstr("\nExec=\"" + exe + "\"\n"));
  // Exactly one file remains, so the temporary file was renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autostart"), fs::directory_iterator{}), 1);

  ASSERT_TRUE(Disable());
  // Disabling when nothing is there must still succeed.
  ASSERT_TRUE(Disable());
  EXPECT_FALSE(IsEnabled().value());
}

TEST(Autostart, DefaultsToHomeConfig) {
  EnvGuard env;
  // A relative value is ignored, so HOME decides the path.
  env.Set("XDG_CONFIG_HOME", "relative/ignored");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(EntryPath(), "/home/u/.config/autostart/kelvarion.desktop");
}

TEST(Autostart, EntryThatIsNotAFileIsAnError) {
  TempDir dir;
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", dir.path().string());
  // A directory at the entry's path makes IsEnabled fail instead of answering true or false.
  fs::create_directories(dir / "autostart" / "kelvarion.desktop");
  EXPECT_FALSE(IsEnabled().has_value());
}

TEST(Autostart, UnwritableFolderFailsEnable) {
  // Root ignores folder permissions, so the check below would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", dir.path().string());
  fs::create_directories(dir / "autostart");
  // Read and search permission without write, so the temporary file cannot be created.
  fs::permissions(dir / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(Enable().has_value());
  // The failed Enable leaves no entry behind.
  EXPECT_FALSE(IsEnabled().value());
}

TEST(Autostart, ExecQuoting) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/bin/kelvarion", R"("/usr/bin/kelvarion")"},
      {"/opt/My Apps/kelvarion", R"("/opt/My Apps/kelvarion")"},
      {"/home/o'brien/$x/100%/k", R"("/home/o'brien/\\$x/100%%/k")"},
      {"/a\"b`c\\d", R"("/a\\"b\\`c\\\\d")"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExecQuote(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace kelvarion::autostart
