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
using fixtures::Hardlink;
using fixtures::Symlink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Gives "<missing>" instead of an empty string when the file cannot be read, so a missing file
// never compares equal to an empty expected content.
std::string readFile(const fs::path& p) {
  auto content = base::ReadFile(p);
  return content ? *content : "<missing>";
}

// Every path under `root`, relative, with "/" after folders and "@" before link texts.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // The default iterator options do not follow links to folders, so a link is listed once with its
  // text and what it points to is never walked into.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      // The link text is appended as stored, not resolved, so tests can see exactly what text the
      // unpack wrote, for example "bin/up@../bin/redis-server".
      rel += "@" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  // Sorting gives a fixed order, which lets tests compare with ElementsAre regardless of the order
  // the directory walk yields entries in.
  std::ranges::sort(out);
  return out;
}

mode_t permsOf(const fs::path& p) {
  struct stat st {};
  // lstat reports a link's own mode rather than its target's; masking with 0777 drops the file
  // type and the setuid, setgid and sticky bits, and a failed lstat gives 0, which matches no
  // expected mode.
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Extract : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes the permission checks (0755, 0644, 0444) independent of the umask
  // the tests run under; TearDown puts the old one back.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // Installs `archive` through Download from a file:// address; the unpack folder sits
  // two levels below the temporary folder so escapes have somewhere to land.
  base::Status install(const fs::path& archive, const fs::path& dest) {
    // Tests later find dest.download and dest.extracting beside dest, so the parent folder has to
    // exist before Download runs.
    fs::create_directories(dest.parent_path());
    // The digest is taken from the archive itself, so the digest check passes and only the unpack
    // decides the outcome; no progress callback is given.
    return Download("file://" + archive.string(), fixtures::FileSHA256(archive), dest.string(),
                    nullptr);
  }

  // A fresh temporary folder for each test, so archives and unpack folders never collide across
  // tests.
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
  // Each name is joined under "/u/x" with ".." clamped at the root: "a/../../../b" climbs above
  // "a" and past the root, which holds at "/u/x", giving "/u/x/b"; a leading "/" is read as
  // relative, and ".." alone gives the root itself.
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

  // "../../evil.txt" and "/abs.txt" come out at the top of the unpack folder rather than outside
  // it or at the file system root.
  EXPECT_THAT(tree(dest), ElementsAre("abs.txt", "bin/", "bin/postgres", "evil.txt", "lib/",
                                      "lib/libpq.so", "ro.txt"));
  EXPECT_EQ(readFile(dest / "evil.txt"), "boo");
  // With dest at tmp/a/b/pg, "../../evil.txt" would reach tmp/a/evil.txt if followed, and one
  // level more would reach tmp/evil.txt; both must be absent.
  EXPECT_FALSE(fs::exists(tmp_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "a/evil.txt"));
  EXPECT_EQ(permsOf(dest / "bin/postgres"), 0755u);
  EXPECT_EQ(permsOf(dest / "lib/libpq.so"), 0644u);
  // A read-only mode is kept as 0444 even though the file had to be written first.
  EXPECT_EQ(permsOf(dest / "ro.txt"), 0444u);
}

TEST_F(Extract, ZipLinkEntryBecomesAPlainFile) {
  const fs::path zip = tmp_ / "engine.zip";
  fixtures::WriteZip(zip.string(),
                     {File("bin/x", "x", 0755), Symlink("bin/y", "../../../etc/passwd")});
  const fs::path dest = tmp_ / "pg";
  ASSERT_TRUE(install(zip, dest));
  // The zip link entry is written as a regular file whose content is the link text, so no link can
  // point outside.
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
  // bin/escape resolves one level above dest and bin/absolute names an absolute path; both are
  // dropped. lib/nested/link resolves to lib/nested/../../bin/redis-server, which is inside, so it
  // is kept, and its folders are made for it.
  EXPECT_THAT(tree(dest), ElementsAre("bin/", "bin/redis-sentinel@redis-server", "bin/redis-server",
                                      "bin/up@../bin/redis-server", "lib/", "lib/nested/",
                                      "lib/nested/link@../../bin/redis-server"));
  EXPECT_EQ(permsOf(dest / "bin/redis-server"), 0755u);
  // Reading through the kept relative link gives the target's content.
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
  // The index names each archive and gives each one its own box folder, so cases do not see each
  // other's files.
  int i = 0;
  for (const auto& entries : archives) {
    SCOPED_TRACE(i);
    const fs::path tgz = tmp_ / ("chain" + std::to_string(i) + ".tar.gz");
    fixtures::WriteTarGz(tgz.string(), entries);
    const fs::path dest = tmp_ / ("box" + std::to_string(i)) / "inner/pg";
    ASSERT_TRUE(install(tgz, dest));
    EXPECT_FALSE(fs::exists(dest.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(dest.parent_path() / "made"));
    // Only pg itself and names beginning with "pg", such as pg.download, may exist beside the
    // unpack folder; anything else there came from an escape.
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
    // Only the zip cases are written as zip; "noext" is written as tar.gz, so any address not
    // ending in .zip, in any letter case, must be unpacked as tar.gz.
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
    // A zip address gets tar.gz content and the reverse, so the chosen extractor always meets an
    // archive it cannot read.
    std::string(c.prefix) == "extract zip: " ? fixtures::WriteTarGz(archive.string(), entries)
                                             : fixtures::WriteZip(archive.string(), entries);
    const fs::path dest = tmp_ / "engines" / c.file;
    const auto st = install(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.prefix));
    // After the failure neither the unpack folder nor its .extracting work folder remains.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dest.string() + ".extracting"));
    // The downloaded archive is kept byte for byte as dest.download, so a later attempt need not
    // fetch it again.
    EXPECT_EQ(readFile(dest.string() + ".download"), readFile(archive));
  }
}

TEST_F(Extract, TruncatedTarGzFailsMidway) {
  const fs::path whole = tmp_ / "whole.tar.gz";
  std::string big(300000, '\0');
  // Fills the buffer with bytes that vary with the index rather than a single repeated value, so
  // the two entries make up a large part of the archive's bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  fixtures::WriteTarGz(whole.string(), {File("bin/a", big), File("bin/b", big)});
  const std::string bytes = readFile(whole);
  const fs::path cut = tmp_ / "cut.tar.gz";
  // Keeping only the first half ends the gzip stream partway through the entry data, so
  // extractTarGz has to report a failure rather than succeed.
  testing::WriteFile(cut, bytes.substr(0, bytes.size() / 2));
  const fs::path folder = tmp_ / "out";
  // extractTarGz is called directly, not through Download, so the target folder is made here
  // first.
  fs::create_directories(folder);
  const auto st = extractTarGz(cut.string(), folder.string(), nullptr);
  ASSERT_FALSE(st);
  // Only that an error message exists is checked, not its wording.
  EXPECT_FALSE(st.error().message().empty());
}

TEST_F(Extract, ZipReportsCountTheEntriesAndEndAtTheLast) {
  std::vector<fixtures::Entry> entries = {Dir("share/")};
  // 300 files plus the share/ folder make 301 entries, which is the count the reports use.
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
  // Each report after the first needs kUnpackReportEvery to have passed, so a run of length
  // elapsed can give at most 1 + elapsed / kUnpackReportEvery reports.
  EXPECT_LE(reports.size(), static_cast<size_t>(1 + elapsed / kUnpackReportEvery));
  const auto& last = reports.back();
  EXPECT_EQ(last.Phase, "extracting");
  // BytesDone and BytesTotal count entries here, not bytes: 301 of 301, so the last report reads
  // 100 percent.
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
    // A fresh folder for each case, since flattening moves files around in it.
    TempDir dir;
    for (const std::string& m : c.made) {
      if (m.ends_with('/')) {
        fs::create_directories(dir / m);
      } else {
        testing::WriteFile(dir / m, "data");
      }
    }
    // normalizeExtractedDir is called on a hand-made folder, so only flattening is tested, without
    // unpacking.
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
  // The archive's top folder is flattened even though __MACOSX sits beside it, and the executable
  // mode survives the move.
  ASSERT_TRUE(install(zip, dest));
  EXPECT_THAT(tree(dest),
              UnorderedElementsAre("bin/", "bin/initdb", "__MACOSX/", "__MACOSX/postgresql-16.4/",
                                   "__MACOSX/postgresql-16.4/._initdb"));
  EXPECT_EQ(permsOf(dest / "bin/initdb"), 0755u);
}

// Hostile archives, each installed beside a canary folder: nothing outside the engine
// folder may change, and the unpack either succeeds with the hostile parts contained or
// fails as told.
TEST_F(Extract, HostileArchivesChangeNothingOutsideTheEngineFolder) {
  const fs::path box = tmp_ / "box";
  const fs::path outside = box / "outside";
  testing::WriteFile(box / "canary.txt", "canary");
  testing::WriteFile(outside / "bin/redis-server", "not ours");
  // Far more ".." segments than the folder depth, so a link that followed this text would reach
  // the file system root.
  const std::string climb = "../../../../../../../../../../../../../../../../../../../../..";
  const std::string zeros(8 << 20, '\0');  // compresses to a few KiB, far past 64 times that
  const struct {
    const char* name;
    bool zip;
    std::vector<fixtures::Entry> entries;
    std::string error;                  // "" = the install succeeds
    std::vector<std::string> inEngine;  // entries the engine folder must hold afterwards
  } cases[] = {
      {"link chain through a self link",
       false,
       {Symlink("bin", "rt" + outside.string() + "/bin"), Symlink("l1", "."),
        Symlink("l1/l1/l1/rt", climb), File("share/x", "x")},
       "",
       {"share/x"}},
      {"link chain made before the self link",
       false,
       {Symlink("l1/l1/rt", climb), Symlink("l1", "."),
        Symlink("bin", "l1/l1/rt" + outside.string() + "/bin")},
       "",
       {}},
      {"inside before flattening, outside after",
       false,
       {File("top/bin/redis-server", "ours", 0755), Symlink("top/sub/esc", "../.."),
        Symlink("top/sub/ok", "../bin")},
       "",
       {"bin/redis-server", "sub/ok@../bin"}},
      {"through a dangling self link",
       false,
       {Symlink("s", "."), Symlink("bin", "s/../outside/bin")},
       "",
       {}},
      {"absolute names and link texts",
       false,
       {File((box / "abs.txt").string(), "x"), Symlink("bin", outside.string() + "/bin")},
       "",
       {((box / "abs.txt").lexically_relative("/")).string()}},
      {"dot-dot names",
       false,
       {File("../../dotdot.txt", "x"), File("bin/../../../canary.txt", "x")},
       "",
       {"canary.txt", "dotdot.txt"}},
      {"hard links out",
       false,
       {Hardlink("bin/h1", "../../canary.txt"), Hardlink("bin/h2", (box / "canary.txt").string()),
        File("bin/h1", "written"), File("bin/h2", "written")},
       "",
       {"bin/h1", "bin/h2"}},
      {"hard link inside keeps both names",
       false,
       {File("bin/a", "A"), Hardlink("bin/b", "bin/a"), File("bin/b", "B")},
       "",
       {"bin/a", "bin/b"}},
      {"write through a link",
       false,
       {Symlink("up", "../.."), File("up/canary.txt", "x"), Symlink("bin/c", "../../../canary.txt"),
        File("bin/c", "x")},
       "",
       {"up/canary.txt", "bin/c"}},
      {"zip link entries stay files",
       true,
       {File("up/x", "x"), Symlink("bin", "../outside/bin")},
       "",
       {"up/x", "bin"}},
      {"tar.gz bomb",
       false,
       {File("bin/zeros", zeros)},
       "extract tar.gz: archive unpacks to more than the allowed size",
       {}},
      {"zip bomb",
       true,
       {File("bin/zeros", zeros)},
       "extract zip: archive unpacks to more than the allowed size",
       {}},
  };
  // Lists every path under box except the engines folder and its contents, then appends the
  // contents of the canary and the decoy server, so both a new file outside and a changed file
  // outside alter the result.
  const auto outsideTree = [&] {
    std::vector<std::string> out;
    for (const std::string& path : tree(box)) {
      if (!path.starts_with("engines/")) out.push_back(path);
    }
    for (const char* file : {"canary.txt", "outside/bin/redis-server"})
      out.push_back(readFile(box / file));
    return out;
  };
  // Taken once before any install; every case must leave it unchanged, so a case also cannot undo
  // an earlier case's damage unnoticed.
  const std::vector<std::string> before = outsideTree();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = tmp_ / (std::to_string(i) + (c.zip ? ".zip" : ".tar.gz"));
    // Folders are numbered in case order, so eng7 is the "hard link inside keeps both names" case
    // checked after the loop.
    const fs::path dest = box / "engines" / ("eng" + std::to_string(i++));
    c.zip ? fixtures::WriteZip(archive.string(), c.entries)
          : fixtures::WriteTarGz(archive.string(), c.entries);
    const auto st = install(archive, dest);
    // Success shows as an empty message, so one comparison covers both expected outcomes.
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(outsideTree(), before);
    if (!c.error.empty()) {
      // A size-limit failure leaves no work folder behind but keeps the downloaded archive.
      EXPECT_FALSE(fs::exists(dest.string() + ".extracting"));
      EXPECT_TRUE(fs::exists(dest.string() + ".download"));
      continue;
    }
    // Every link left resolves inside the engine folder.
    const fs::path real = fs::canonical(dest);
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (!e.is_symlink()) continue;
      std::error_code ec;
      // Each link text is joined to its own folder and resolved; weakly_canonical accepts links
      // whose final target does not exist.
      const fs::path to =
          fs::weakly_canonical(e.path().parent_path() / fs::read_symlink(e.path()), ec);
      EXPECT_FALSE(ec) << e.path();
      // A relative path that starts with ".." means the link resolves outside the engine folder.
      EXPECT_FALSE(to.lexically_relative(real).string().starts_with(".."))
          << e.path() << " -> " << to;
    }
    // The decoy content "not ours" showing up under the engine's bin/redis-server would mean a
    // file from outside was reached through a link.
    EXPECT_FALSE(fs::exists(dest / "bin/redis-server") &&
                 readFile(dest / "bin/redis-server") == "not ours");
    const auto got = tree(dest);
    // Only presence is checked, so cases may keep further entries besides the listed ones.
    for (const std::string& want : c.inEngine) {
      EXPECT_TRUE(std::ranges::find(got, want) != got.end()) << want;
    }
  }
  // The hard link inside shares nothing with the later entry of its other name.
  EXPECT_EQ(readFile(box / "engines/eng7/bin/a"), "A");
  // bin/b holds its own later content while bin/a keeps "A", so writing the second name did not
  // write through a shared file.
  EXPECT_EQ(readFile(box / "engines/eng7/bin/b"), "B");
}

}  // namespace
}  // namespace kelvarion::downloader
