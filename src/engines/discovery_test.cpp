// Discovery of installed engines over fake systems laid out with the engine mirror's real
// builds in the places distributions, upstream packages, hand builds and Homebrew use, and
// over this machine itself (Debian's postgresql-15 and mariadb-server-core).
#include "engines/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engines/support.h"
#include "paths/paths.h"
#include "support/engine_mirror.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineMirror;
using testing::TempDir;

// One installation as a test expects it: the folder relative to the fake root.
struct Want {
  std::string engine, version, id, folder;
  bool operator==(const Want&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << w.engine << " " << w.version << " " << w.id << " " << w.folder;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { KELVARION_NEED_ENGINE_MIRROR(mirror_); }

  // Unpacks the mirror's build of an engine version to `where` inside the fake root.
  void place(const std::string& engine, const std::string& where, std::string version = "") {
    if (version.empty()) version = mirror_.Versions(engine).front();
    auto unpacked = mirror_.Unpack(engine, version, tmp_ / "unpack");
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    fs::create_directories(root() / fs::path(where).parent_path());
    fs::rename(*unpacked, root() / where);
  }
  void link(const std::string& target, const std::string& at) {
    fs::create_directories((root() / at).parent_path());
    fs::create_symlink(root() / target, root() / at);
  }

  std::vector<Want> discover(std::vector<std::string> pathDirs = {}) {
    DiscoveryOptions o;
    o.root = root().string();
    o.pathDirs = std::move(pathDirs);
    o.versionTimeout = 2s;
    std::vector<Want> got;
    for (const Installation& in : Discover(o)) {
      EXPECT_TRUE(in.BinDir.starts_with(in.Folder)) << in.BinDir << " outside " << in.Folder;
      got.push_back({in.Engine, in.Version, in.ID, fs::relative(in.Folder, root()).string()});
    }
    return got;
  }

  fs::path root() const { return tmp_ / "root"; }
  std::string pg(size_t i) const { return mirror_.Versions("postgresql").at(i); }

  EngineMirror mirror_;
  TempDir tmp_;
};

TEST_F(Discovery, FindsEachLayoutOnce) {
  const std::string pg17 = pg(0), pg16 = pg(1), pg15 = pg(2);
  const std::string redis = mirror_.Versions("redis").front();
  const std::string maria = mirror_.Versions("mariadb").front();

  place("postgresql", "usr/lib/postgresql/16", pg16);  // Debian, Ubuntu
  place("postgresql", "usr/pgsql-17", pg17);           // PostgreSQL's own RPMs
  place("postgresql", "usr/local/pgsql", pg15);        // a hand build
  // The same build reached again through a link in /usr/local/bin is the same installation.
  link("usr/lib/postgresql/16/bin/postgres", "usr/local/bin/postgres");
  // Homebrew on Linux: opt/<formula> links into the Cellar.
  place("postgresql", "home/linuxbrew/.linuxbrew/Cellar/postgresql@16/" + pg16, pg16);
  link("home/linuxbrew/.linuxbrew/Cellar/postgresql@16/" + pg16,
       "home/linuxbrew/.linuxbrew/opt/postgresql@16");
  // Redis in a shared folder: the installation is that folder, not all of /usr/local.
  place("redis", "usr/local/redis-build");
  link("usr/local/redis-build/bin/redis-server", "usr/bin/redis-server");
  // A build under /usr/local/<name>.
  place("mariadb", "usr/local/mariadb");
  // A mysqld that says MariaDB is MariaDB.
  place("mariadb", "opt/mysql-named");
  fs::rename(root() / "opt/mysql-named/bin/mariadbd", root() / "opt/mysql-named/bin/mysqld");

  EXPECT_THAT(
      discover({"/opt/mysql-named/bin", "relative/bin"}),
      ::testing::ElementsAre(Want{"postgresql", pg17, "system-" + pg17, "usr/pgsql-17"},
                             Want{"postgresql", pg16, "system-" + pg16, "usr/lib/postgresql/16"},
                             Want{"postgresql", pg16, "system-" + pg16 + "-2",
                                  "home/linuxbrew/.linuxbrew/Cellar/postgresql@16/" + pg16},
                             Want{"postgresql", pg15, "system-" + pg15, "usr/local/pgsql"},
                             Want{"mariadb", maria, "system-" + maria, "usr/local/mariadb"},
                             Want{"mariadb", maria, "system-" + maria + "-2", "opt/mysql-named"},
                             Want{"redis", redis, "system-" + redis, "usr/local/redis-build"}));
}

TEST_F(Discovery, IgnoresWhatIsNoEngineOrDoesNotAnswer) {
  // Stand-ins reach what no real engine shows: a program of another kind under an engine's
  // name, one that never ends, one that is not executable.
  testing::WriteFile(root() / "usr/bin/postgres",
                     "#!/bin/sh\necho 'postgres, the mail robot 2.0'\n");
  testing::WriteFile(root() / "usr/local/bin/postgres", "#!/bin/sh\nexec sleep 30\n");
  testing::WriteFile(root() / "usr/sbin/mariadbd",
                     "#!/bin/sh\necho 'mariadbd  Ver 11.4.2-MariaDB'\n");
  fs::permissions(root() / "usr/bin/postgres", fs::perms::owner_all);
  fs::permissions(root() / "usr/local/bin/postgres", fs::perms::owner_all);
  DiscoveryOptions o;
  o.root = root().string();
  o.versionTimeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(Discover(o), ::testing::IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// This machine: Debian's postgresql-15 and mariadb-server-core, which scripts/setup installs.
TEST(DiscoveryHere, FindsTheDistributionsEngines) {
  if (!fs::exists("/usr/lib/postgresql/15/bin/postgres") || !fs::exists("/usr/sbin/mariadbd")) {
    if (EngineMirror::Required())
      FAIL() << "postgresql-15 or mariadb-server-core missing (run scripts/setup)";
    GTEST_SKIP() << "postgresql-15 or mariadb-server-core missing (run scripts/setup)";
  }
  const std::vector<Installation> found = Discover(SystemDiscoveryOptions());
  std::vector<std::string> where;
  for (const Installation& in : found) {
    where.push_back(in.Engine + " " + in.Folder);
    EXPECT_EQ(in.ID, "system-" + in.Version);
  }
  EXPECT_THAT(where, ::testing::Contains("postgresql /usr/lib/postgresql/15"));
  EXPECT_THAT(where, ::testing::Contains("mariadb /usr/sbin"));
  // /sbin, /usr/sbin/mysqld and any link to them are the same two installations.
  EXPECT_EQ(std::count(where.begin(), where.end(), "mariadb /usr/sbin"), 1);
  EXPECT_EQ(std::count(where.begin(), where.end(), "postgresql /usr/lib/postgresql/15"), 1);
}

TEST(VersionText, NamesTheEngineAndItsVersion) {
  const struct {
    const char* server;
    const char* text;
    const char* engine;  // nullptr: not an engine of ours
    const char* version;
  } cases[] = {
      {"postgres", "postgres (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n", "postgresql", "15.18"},
      {"postgres", "postgres (PostgreSQL) 17beta1\n", "postgresql", "17"},
      {"redis-server", "Redis server v=7.0.15 sha=00000000:0 malloc=jemalloc-5.3.0 bits=64\n",
       "redis", "7.0.15"},
      {"mariadbd", "/opt/x-12.1/mariadbd  Ver 10.11.19-MariaDB-0+deb12u1 for debian-linux-gnu\n",
       "mariadb", "10.11.19"},
      {"mysqld", "/usr/sbin/mysqld  Ver 10.11.6-MariaDB for Linux on x86_64\n", "mariadb",
       "10.11.6"},
      {"mysqld", "/usr/sbin/mysqld  Ver 8.0.36-0ubuntu0.22.04.1 for Linux on x86_64 ((Ubuntu))\n",
       "mysql", "8.0.36"},
      {"mysqld", "/usr/sbin/mysqld  Ver 8.4.2 for Linux on x86_64 (MySQL Community Server - GPL)\n",
       "mysql", "8.4.2"},
      {"mariadbd", "mariadbd  Ver 8.0.1 for Linux\n", nullptr, nullptr},
      {"postgres", "postgres 2.0 mail robot\n", nullptr, nullptr},
      {"redis-server", "Usage: ./redis-server [/path/to/redis.conf]\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto claim = ClassifyVersionText(c.server, c.text);
    if (c.engine == nullptr) {
      EXPECT_FALSE(claim) << c.text;
      continue;
    }
    ASSERT_TRUE(claim) << c.text;
    EXPECT_EQ(claim->engine, c.engine) << c.text;
    EXPECT_EQ(claim->version, c.version) << c.text;
  }
}

TEST(Installations, SystemIdsResolveToTheInstallationOrItsSeries) {
  TempDir tmp;
  fs::create_directories(tmp / "pg15/bin");
  fs::create_directories(tmp / "usr/sbin");
  const Installations known({
      {"postgresql", "15.18", "system-15.18", (tmp / "pg15/bin").string(), (tmp / "pg15").string()},
      {"mariadb", "10.11.19", "system-10.11.19", (tmp / "usr/sbin").string(),
       (tmp / "usr/sbin").string()},
      {"redis", "7.0.15", "system-7.0.15", (tmp / "gone").string(), (tmp / "gone").string()},
  });
  EXPECT_EQ(known.EngineFolder("postgresql", "system-15.18"), (tmp / "pg15").string());
  // After the package was upgraded (15.18 → 15.19) the instance still finds its server.
  EXPECT_EQ(known.EngineFolder("postgresql", "system-15.17"), (tmp / "pg15").string());
  EXPECT_EQ(known.EngineFolder("postgresql", "system-16.2"), "");
  EXPECT_EQ(known.EngineFolder("mariadb", "system-10.11.6"), (tmp / "usr/sbin").string());
  EXPECT_EQ(known.EngineFolder("mariadb", "system-10.6.1"), "");
  EXPECT_EQ(known.EngineFolder("redis", "system-7.0.15"), "")
      << "the installation's folder is gone";
  EXPECT_EQ(known.EngineFolder("postgresql", "15.18"), paths::EnginePath("postgresql", "15.18"));

  auto bin = known.BinFolder("postgresql", "system-15.18");
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, (tmp / "pg15/bin").string());
  auto gone = known.BinFolder("redis", "system-7.0.15");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotFound());
}

TEST(Installations, ToolsBesideTheServerOrInTheSiblingFolder) {
  TempDir tmp;
  testing::WriteFile(tmp / "usr/sbin/mariadbd", "");
  testing::WriteFile(tmp / "usr/bin/mariadb-admin", "");
  testing::WriteFile(tmp / "usr/sbin/mariadb-install-db", "");
  testing::WriteFile(tmp / "opt/x/mariadb-admin", "");
  const std::string sbin = (tmp / "usr/sbin").string(), bin = (tmp / "usr/bin").string();
  EXPECT_EQ(ToolIn(sbin, "mariadb-admin"), bin + "/mariadb-admin");
  EXPECT_EQ(ToolIn(sbin, "mariadb-install-db"), sbin + "/mariadb-install-db");
  EXPECT_EQ(ToolIn(bin, "mariadb-install-db"), sbin + "/mariadb-install-db");
  EXPECT_EQ(ToolIn(sbin, "missing"), sbin + "/missing");
  // Only bin/sbin pairs: any other folder keeps its own path.
  EXPECT_EQ(ToolIn((tmp / "opt/y").string(), "mariadb-admin"),
            (tmp / "opt/y/mariadb-admin").string());
  EXPECT_EQ(BaseDirOf(sbin), (tmp / "usr").string());
}

}  // namespace
}  // namespace kelvarion::engines
