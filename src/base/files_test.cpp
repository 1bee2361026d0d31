#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace kelvarion::base {
namespace {

namespace fs = std::filesystem;
using kelvarion::testing::TempDir;
using kelvarion::testing::WriteFile;

TEST(Files, FileSHA256OfKnownContents) {
  TempDir tmp;
  // More than one read piece, so the pieces must be chained right.
  std::string big(600 * 1024, 'a');
  const struct {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {big, "79b1f2657e3325ff16db5d3c65a47b780dd5a145b530e0915401400cff351dd3"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp / "f", c.content);
    EXPECT_EQ(FileSHA256((tmp / "f").string()).value(), c.want) << c.content.size();
  }
  EXPECT_EQ(FileSHA256((tmp / "missing").string()).error().message(),
            "open " + (tmp / "missing").string() + ": No such file or directory");
}

TEST(Files, MkdirAllMakesMissingParentsOnly) {
  TempDir tmp;
  const std::string deep = (tmp / "a" / "b" / "c").string();
  ASSERT_TRUE(MkdirAll(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0) << "the mode is applied";
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing folder is no failure";
  EXPECT_TRUE(MkdirAll("", 0755));

  WriteFile(tmp / "file", "x");
  const std::string blocked = (tmp / "file" / "sub").string();
  EXPECT_EQ(MkdirAll((tmp / "file").string(), 0755).error().message(),
            "mkdir " + (tmp / "file").string() + ": Not a directory");
  EXPECT_EQ(MkdirAll(blocked, 0755).error().message(),
            "mkdir " + (tmp / "file").string() + ": Not a directory");
}

}  // namespace
}  // namespace kelvarion::base
