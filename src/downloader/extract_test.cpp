// Unpacking real zip and tar.gz archives: hostile names and links, permission bits, the
// choice of format by address, flattening and the files left after a failed unpack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "downloader/archive_fixtures.h"
#include "downloader/downloader.h"
#include "downloader/internal.h"
#include "support/test_support.h"

namespace kelvarion::downloader {
namespace {

namespace fs = std::filesystem;
using fixtures::Dir;
using fixtures::File;
using fixtures::Symlink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

std::string readFile(const fs::path& p) {
  auto content = base::ReadFile(p);
  return content ? *content : "<missing>";
}

// Every path under `root`, relative, with "/" after folders and "@" before link texts.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      rel += "@" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  std::ranges::sort(out);
  return out;
}

mode_t permsOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Extract : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // Installs `archive` through Download from a file:// address; the unpack folder sits
  // two levels below the temporary folder so escapes have somewhere to land.
  base::Status install(const fs::path& archive, const fs::path& dest) {
    fs::create_directories(dest.parent_path());
    return Download("file://" + archive.string(), fixtures::FileSHA256(archive), dest.string(),
                    nullptr);
  }

  TempDir tmp_;
  mode_t oldMask_ = 0;
};

TEST(SanitizePath, KeepsEveryNameInsideTheFolder) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"bin/postgres", "/u/x/bin/postgres"},
      {"../../evil.txt", "/u/x/evil.txt"},
      {"a/../../../b", "/u/x/b"},
      {"/etc/passwd", "/u/x/etc/passwd"},
      {"./lib//libpq.so", "/u/x/lib/libpq.so"},
      {"..", "/u/x"},
      {"dir/", "/u/x/dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizePath("/u/x", c.name), c.want) << c.name;
  }
}

TEST_F(Extract, ZipEntriesStayInsideAndKeepTheirPermissionBits) {
  const fs::path zip = tmp_ / "engine.ZIP";  // the letter case of ".zip" does not matter
  fixtures::WriteZip(
      zip.string(),
      {Dir("bin/"), File("bin/postgres", "elf", 0755), File("lib/libpq.so", "lib", 0644),
       File("../../evil.txt", "boo"), File("/abs.txt", "abs"), File("ro.txt", "ro", 0444)});
  const fs::path dest = tmp_ / "a/b/pg";
  ASSERT_TRUE(install(zip, dest));

  EXPECT_THAT(tree(dest), ElementsAre("abs.txt", "bin/", "bin/postgres", "evil.txt", "lib/",
                                      "lib/libpq.so", "ro.txt"));
  EXPECT_EQ(readFile(dest / "evil.txt"), "boo");
  EXPECT_FALSE(fs::exists(tmp_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "a/evil.txt"));
  EXPECT_EQ(permsOf(dest / "bin/postgres"), 0755u);
  EXPECT_EQ(permsOf(dest / "lib/libpq.so"), 0644u);
  EXPECT_EQ(permsOf(dest / "ro.txt"), 0444u);
}

TEST_F(Extract, ZipLinkEntryBecomesAPlainFile) {
  const fs::path zip = tmp_ / "engine.zip";
  fixtures::WriteZip(zip.string(),
                     {File("bin/x", "x", 0755), Symlink("bin/y", "../../../etc/passwd")});
  const fs::path dest = tmp_ / "pg";
  ASSERT_TRUE(install(zip, dest));
  EXPECT_FALSE(fs::is_symlink(dest / "bin/y"));
  EXPECT_EQ(readFile(dest / "bin/y"), "../../../etc/passwd");
}

TEST_F(Extract, TarLinksInsideAreKeptAndLinksOutsideAreSkipped) {
  const fs::path tgz = tmp_ / "engine.tgz";
  fixtures::WriteTarGz(tgz.string(), {
                                         Dir("bin/"),
                                         File("bin/redis-server", "elf", 0755),
                                         Symlink("bin/redis-sentinel", "redis-server"),
                                         Symlink("bin/up", "../bin/redis-server"),
                                         Symlink("bin/escape", "../../etc/passwd"),
                                         Symlink("bin/absolute", "/etc/passwd"),
                                         Symlink("lib/nested/link", "../../bin/redis-server"),
                                     });
  const fs::path dest = tmp_ / "a/redis";
  ASSERT_TRUE(install(tgz, dest));
  EXPECT_THAT(tree(dest), ElementsAre("bin/", "bin/redis-sentinel@redis-server", "bin/redis-server",
                                      "bin/up@../bin/redis-server", "lib/", "lib/nested/",
                                      "lib/nested/link@../../bin/redis-server"));
  EXPECT_EQ(permsOf(dest / "bin/redis-server"), 0755u);
  EXPECT_EQ(readFile(dest / "bin/redis-sentinel"), "elf");
}

// Links that each stay inside, but whose combination would lead a later entry out of the
// unpack folder, never get a file written outside it.
TEST_F(Extract, TarLinkChainsCannotCarryEntriesOutside) {
  const std::vector<std::vector<fixtures::Entry>> archives = {
      // The second link resolves outside once the first exists: skipped.
      {Dir("bin/"), Symlink("self", "."), Symlink("up", "self/.."), File("up/escape.txt", "boo")},
      // Made before the link it goes through, it looks harmless; writing through it is refused.
      {Dir("bin/"), Symlink("up", "self/.."), Symlink("self", "."), File("up/escape.txt", "boo"),
       Dir("up/made/")},
  };
  int i = 0;
  for (const auto& entries : archives) {
    SCOPED_TRACE(i);
    const fs::path tgz = tmp_ / ("chain" + std::to_string(i) + ".tar.gz");
    fixtures::WriteTarGz(tgz.string(), entries);
    const fs::path dest = tmp_ / ("box" + std::to_string(i)) / "inner/pg";
    ASSERT_TRUE(install(tgz, dest));
    EXPECT_FALSE(fs::exists(dest.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(dest.parent_path() / "made"));
    for (const std::string& path : tree(dest.parent_path()))
      EXPECT_TRUE(path.starts_with("pg")) << path;
    ++i;
  }
}

TEST_F(Extract, AddressDecidesTheFormat) {
  const struct {
    const char* file;
    bool zip;
  } cases[] = {
      {"a.ZIP", true}, {"b.zip", true}, {"c.tgz", false}, {"d.tar.gz", false}, {"noext", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path archive = tmp_ / c.file;
    const std::vector<fixtures::Entry> entries = {File("bin/tool", "t", 0755)};
    c.zip ? fixtures::WriteZip(archive.string(), entries)
          : fixtures::WriteTarGz(archive.string(), entries);
    const fs::path dest = tmp_ / "engines" / c.file;
    ASSERT_TRUE(install(archive, dest));
    EXPECT_EQ(readFile(dest / "bin/tool"), "t");
  }
}

TEST_F(Extract, FailedUnpackRemovesTheFolderAndKeepsTheArchive) {
  const struct {
    const char* file;
    const char* prefix;
  } cases[] = {{"tar-named.zip", "extract zip: "}, {"zip-named.tar.gz", "extract tar.gz: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path archive = tmp_ / c.file;
    // The other format than the address says.
    const std::vector<fixtures::Entry> entries = {File("bin/tool", "t", 0755)};
    std::string(c.prefix) == "extract zip: " ? fixtures::WriteTarGz(archive.string(), entries)
                                             : fixtures::WriteZip(archive.string(), entries);
    const fs::path dest = tmp_ / "engines" / c.file;
    const auto st = install(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.prefix));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dest.string() + ".extracting"));
    EXPECT_EQ(readFile(dest.string() + ".download"), readFile(archive));
  }
}

TEST_F(Extract, TruncatedTarGzFailsMidway) {
  const fs::path whole = tmp_ / "whole.tar.gz";
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  fixtures::WriteTarGz(whole.string(), {File("bin/a", big), File("bin/b", big)});
  const std::string bytes = readFile(whole);
  const fs::path cut = tmp_ / "cut.tar.gz";
  testing::WriteFile(cut, bytes.substr(0, bytes.size() / 2));
  const fs::path folder = tmp_ / "out";
  fs::create_directories(folder);
  const auto st = extractTarGz(cut.string(), folder.string(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message().empty());
}

TEST_F(Extract, ZipReportsCountTheEntriesAndEndAtTheLast) {
  std::vector<fixtures::Entry> entries = {Dir("share/")};
  for (int i = 0; i < 300; ++i) entries.push_back(File("share/f" + std::to_string(i), "x"));
  const fs::path zip = tmp_ / "many.zip";
  fixtures::WriteZip(zip.string(), entries);
  const fs::path folder = tmp_ / "out";
  fs::create_directories(folder);
  std::vector<domain::DownloadProgress> reports;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(extractZip(zip.string(), folder.string(),
                         [&](const domain::DownloadProgress& p) { reports.push_back(p); }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reports.empty());
  EXPECT_LE(reports.size(), static_cast<size_t>(1 + elapsed / kUnpackReportEvery));
  const auto& last = reports.back();
  EXPECT_EQ(last.Phase, "extracting");
  EXPECT_EQ(last.BytesDone, 301);
  EXPECT_EQ(last.BytesTotal, 301);
  EXPECT_EQ(last.Message, "Extracting files (301/301)...");
  EXPECT_EQ(last.Percent, 100.0);
  EXPECT_EQ(tree(folder).size(), 301u);
}

TEST_F(Extract, SingleTopFolderIsFlattened) {
  const struct {
    const char* name;
    std::vector<std::string> made;  // folders ("x/") and files made in the destination
    std::vector<std::string> want;
  } cases[] = {
      {"one folder beside __MACOSX, a hidden folder and a file",
       {"postgresql-16.4/bin/postgres", "postgresql-16.4/share/x", "__MACOSX/._bin", ".meta/",
        "NOTICE"},
       {".meta/", "NOTICE", "__MACOSX/", "__MACOSX/._bin", "bin/", "bin/postgres", "share/",
        "share/x"}},
      {"top-level bin is left alone",
       {"bin/redis-server", "pg/lib/x"},
       {"bin/", "bin/redis-server", "pg/", "pg/lib/", "pg/lib/x"}},
      {"two folders are left alone", {"a/x", "b/y"}, {"a/", "a/x", "b/", "b/y"}},
      {"a nested folder named like the top one moves up too",
       {"mariadb/mariadb/x", "mariadb/bin/y"},
       {"bin/", "bin/y", "mariadb/", "mariadb/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& m : c.made) {
      if (m.ends_with('/')) {
        fs::create_directories(dir / m);
      } else {
        testing::WriteFile(dir / m, "data");
      }
    }
    ASSERT_TRUE(normalizeExtractedDir(dir.path().string()));
    EXPECT_EQ(tree(dir.path()), c.want);
  }
}

TEST_F(Extract, FlatteningThroughDownload) {
  const fs::path zip = tmp_ / "pg.zip";
  fixtures::WriteZip(zip.string(),
                     {Dir("postgresql-16.4/"), File("postgresql-16.4/bin/initdb", "i", 0755),
                      File("__MACOSX/postgresql-16.4/._initdb", "m")});
  const fs::path dest = tmp_ / "engines/postgresql-16.4";
  ASSERT_TRUE(install(zip, dest));
  EXPECT_THAT(tree(dest),
              UnorderedElementsAre("bin/", "bin/initdb", "__MACOSX/", "__MACOSX/postgresql-16.4/",
                                   "__MACOSX/postgresql-16.4/._initdb"));
  EXPECT_EQ(permsOf(dest / "bin/initdb"), 0755u);
}

}  // namespace
}  // namespace kelvarion::downloader
