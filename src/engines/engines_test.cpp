// The shared adapter routines and what the adapters do without any engine present:
// environment, executable search, messages, and the folders they make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "engines/engine_of_test_support.h"
#include "engines/env.h"
#include "engines/installations.h"
#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "engines/support.h"
#include "paths/paths.h"
#include "support/engine_mirror.h"
#include "support/test_support.h"

namespace kelvarion::engines {
namespace {

using testing::EngineOf;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::EngineSandbox;
using testing::EnvGuard;
using ::testing::HasSubstr;
using testing::TempDir;

void touch(const fs::path& p) { testing::WriteFile(p, "x"); }

std::vector<std::string> tail(const std::vector<std::string>& v, size_t n) {
  return {v.end() - static_cast<long>(std::min(n, v.size())), v.end()};
}

TEST(PrepareEnv, PutsTheEngineFoldersFirstWithoutEmptyElements) {
  EnvGuard env;
  env.Set("PATH", "/w:/usr/bin");
  env.Set("LD_LIBRARY_PATH", "/opt/lib");
  EXPECT_THAT(tail(PrepareEnv("/E/pg/bin", {"MYSQL_HOME=/c"}), 3),
              ElementsAre("PATH=/E/pg/bin:/w:/usr/bin", "LD_LIBRARY_PATH=/E/pg/lib:/opt/lib",
                          "MYSQL_HOME=/c"));

  // An unset or empty old value adds no separator: an empty element means "this folder".
  env.Set("PATH", nullptr);
  env.Set("LD_LIBRARY_PATH", "");
  EXPECT_THAT(tail(PrepareEnv("/E/bin"), 2), ElementsAre("PATH=/E/bin", "LD_LIBRARY_PATH=/E/lib"));

  // The inherited entries come first, so the appended ones win in the child.
  env.Set("PATH", "/w");
  env.Set("MYSQL_HOME", "/inherited");
  const auto merged = process::DedupEnv(PrepareEnv("/E/bin", {"MYSQL_HOME=/mine"}));
  EXPECT_EQ(
      std::count_if(merged.begin(), merged.end(), [](auto& e) { return e.starts_with("PATH="); }),
      1);
  EXPECT_THAT(merged, ::testing::Contains("PATH=/E/bin:/w"));
  EXPECT_THAT(merged, ::testing::Contains("MYSQL_HOME=/mine"));
  EXPECT_THAT(merged, ::testing::Not(::testing::Contains("MYSQL_HOME=/inherited")));

  process::Command cmd = Command("/E/bin", "/E/bin/initdb", {"-D", "/d"});
  EXPECT_EQ(cmd.Path, "/E/bin/initdb");
  EXPECT_THAT(cmd.Args, ElementsAre("-D", "/d"));
  EXPECT_EQ(cmd.Dir, "");
  EXPECT_THAT(cmd.Env, ::testing::Contains("PATH=/E/bin:/w"));
}

TEST(BinFolder, SearchesFirstLevelFoldersThenOneLevelDown) {
  EngineSandbox box;
  const Installations none;
  const std::string pg = domain::kPostgreSQL;
  const std::string maria = domain::kMariaDB;
  const fs::path engines = box.EnginesRoot();
  const struct {
    const std::string& engine;
    std::string version;
    std::vector<std::string> files;  // relative to the engine folder
    std::string want;                // relative; "-" = not found
  } cases[] = {
      {pg, "1", {"postgres"}, ""},
      {pg, "2", {"bin/postgres", "postgres"}, "bin"},
      {pg, "3", {"pgsql/bin/postgres", "postgres"}, "pgsql/bin"},
      {pg, "4", {"x/bin/postgres"}, "x/bin"},
      {pg, "5", {"b/bin/postgres", "a/bin/postgres"}, "a/bin"},
      {pg, "6", {"a/postgres", "b/bin/postgres"}, "a"},
      {pg, "7", {"x/y/bin/postgres", "bin/initdb"}, "-"},
      // Both server names are tried in a folder before the next folder.
      {maria, "1", {"mariadbd", "bin/mysqld"}, "bin"},
      {maria, "2", {"sub/mysqld"}, "sub"},
  };
  for (const auto& c : cases) {
    const fs::path dir = engines / (c.engine + "-" + c.version);
    for (const auto& f : c.files) touch(dir / f);
    auto got = none.BinFolder(c.engine, c.version);
    if (c.want == "-") {
      EXPECT_FALSE(got) << c.engine << " " << c.version;
    } else {
      ASSERT_TRUE(got) << c.engine << " " << c.version << ": " << got.error().message();
      EXPECT_EQ(*got, c.want.empty() ? dir.string() : (dir / c.want).string())
          << c.engine << " " << c.version;
    }
  }
}

TEST(BinFolder, MissingVersionNamesVersionAndFolder) {
  EngineSandbox box;
  const Installations none;
  const postgres::Adapter pg;
  const mysql::Adapter my;
  const mariadb::Adapter maria;
  const redis::Adapter rd;
  const struct {
    const engineRunner* adapter;
    const char* want;
  } cases[] = {
      {&pg, "postgresql 9.9 binaries not found at {}/engines/postgresql-9.9 (download first)"},
      {&my, "mysql 9.9 binaries not found at {}/engines/mysql-9.9"},
      {&maria, "mariadb 9.9 binaries not found at {}/engines/mariadb-9.9"},
      {&rd, "redis 9.9 binaries not found at {}/engines/redis-9.9"},
  };
  for (const auto& c : cases) {
    const std::string want = fmt::format(fmt::runtime(c.want), box.root().string());
    auto got = none.BinFolder(EngineOf(*c.adapter), "9.9");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_TRUE(got.error().IsNotFound());

    // Every operation that needs a tool reports the same, wrapped where it starts a server.
    domain::Instance in = box.NewInstance(EngineOf(*c.adapter), "9.9");
    in.PID = 0;
    auto started = c.adapter->Start(in);
    ASSERT_FALSE(started);
    const std::string startWant =
        EngineOf(*c.adapter) == domain::kRedis
            ? want
            : fmt::format("auto-initialize {}: {}", EngineOf(*c.adapter), want);
    EXPECT_EQ(started.error().message(), startWant);
    // No server of the instance is running, so there is nothing to stop and no tool needed.
    EXPECT_TRUE(c.adapter->Stop(in)) << EngineOf(*c.adapter);
  }
}

// What a holder knows is what it was given, and an adapter sees the holder it was handed as
// it is filled: the installations of one program run reach no other, and none is found on
// the machine unless someone discovered it.
TEST(Installations, AnAdapterKnowsTheInstallationsItWasHandedOnly) {
  EngineSandbox box;
  testing::WriteFile(box.root() / "pg15/bin/postgres", "");
  testing::WriteFile(box.root() / "pg15/bin/pg_ctl", "");
  const Installation pg15{"postgresql", "15.18", "system-15.18", (box.root() / "pg15/bin").string(),
                          (box.root() / "pg15").string()};
  auto holder = std::make_shared<Installations>();
  const postgres::Adapter handed(holder);
  const postgres::Adapter without;
  const std::string unknown =
      "postgresql system-15.18 binaries not found: that installation is no longer on this system";
  EXPECT_EQ(handed.binExe("system-15.18", "pg_ctl").error().message(), unknown);

  holder->Replace({pg15});
  EXPECT_EQ(handed.binExe("system-15.18", "pg_ctl").value_or(""),
            (box.root() / "pg15/bin/pg_ctl").string());
  EXPECT_EQ(without.binExe("system-15.18", "pg_ctl").error().message(), unknown);
  EXPECT_EQ(Installations().BinFolder("postgresql", "system-15.18").error().message(), unknown);

  holder->Replace({});
  EXPECT_FALSE(handed.binExe("system-15.18", "pg_ctl"));
}

// An installed engine's instance is looked up from the program's start on, before the first
// discovery (which a command holds back until it needs the versions offered) has answered:
// the lookup runs the holder's discovery itself, once; other versions never run it, and a
// later discovery takes over.
TEST(Installations, ALookupBeforeAnyDiscoveryLooksAtTheMachineOnce) {
  EngineSandbox box;
  testing::WriteFile(box.root() / "redis/bin/redis-server", "");
  const Installation redis{"redis", "7.0.15", "system-7.0.15", (box.root() / "redis/bin").string(),
                           (box.root() / "redis").string()};
  std::atomic<int> runs{0};
  Installations known([&] {
    ++runs;
    return std::vector<Installation>{redis};
  });
  EXPECT_EQ(known.EngineFolder(domain::kRedis, "7.0.15"), paths::EnginePath("redis", "7.0.15"));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(known.BinFolder(domain::kRedis, "system-7.0.15").value_or(""), redis.BinDir);
  EXPECT_EQ(known.EngineFolder(domain::kRedis, "system-7.0.15"), redis.Folder);
  EXPECT_EQ(runs, 1);
  known.Replace({});
  EXPECT_FALSE(known.BinFolder(domain::kRedis, "system-7.0.15"));
  EXPECT_EQ(runs, 1);
}

// A server or tool is started only from inside its engine folder: a link to a program
// elsewhere, or a version text that climbs out, stops the start before anything runs.
TEST(Executables, OnlyProgramsInsideTheEngineFolderAreStarted) {
  EngineSandbox box;
  const fs::path outside = box.root().parent_path() / "outside";
  const fs::path ran = outside / "ran";
  testing::WriteFile(outside / "redis-server", "#!/bin/sh\ntouch " + ran.string() + "\n");
  fs::permissions(outside / "redis-server", fs::perms::owner_all);
  const fs::path bin = box.EnginesRoot() / "redis-7.0.0/bin";
  fs::create_directories(bin);
  fs::create_symlink(outside / "redis-server", bin / "redis-server");
  // A link that stays inside is fine.
  touch(bin / "real-cli");
  fs::create_symlink("real-cli", bin / "redis-cli");

  const redis::Adapter rd;
  auto started = rd.Start(box.NewInstance(domain::kRedis, "7.0.0"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "engine executable \"" + (bin / "redis-server").string() +
                                           "\" is outside the engine folder");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(*rd.binExe("7.0.0", "redis-cli"), (bin / "redis-cli").string());

  const struct {
    std::string exe;
    std::vector<std::string> folders;
    bool inside;
  } cases[] = {
      {(bin / "redis-cli").string(), {(box.EnginesRoot() / "redis-7.0.0").string()}, true},
      {(bin / "redis-server").string(), {(box.EnginesRoot() / "redis-7.0.0").string()}, false},
      {(bin / "redis-server").string(),
       {(box.EnginesRoot() / "redis-7.0.0").string(), outside.string()},
       true},
      {(bin / "../../redis-7.0.0/bin/redis-cli").string(),
       {(box.EnginesRoot() / "redis-7.0.0").string()},
       true},
      {(bin / "../../other/redis-cli").string(),
       {(box.EnginesRoot() / "redis-7.0.0").string()},
       false},
      {(bin / "redis-cli").string(), {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckExecutableInside(c.exe, c.folders).has_value(), c.inside) << c.exe;
  EXPECT_TRUE(Installations().Folders(domain::kRedis, "../../outside").empty());
  EXPECT_EQ(Installations().BinFolder(domain::kRedis, "x/../../../evil-engine").error().message(),
            R"(invalid version "x/../../../evil-engine")");
}

TEST(EngineBaseDir, IsTheParentOfBinElseTheProgramsFolder) {
  EngineSandbox box;
  const mysql::Adapter my;
  const mariadb::Adapter maria;
  touch(box.EnginesRoot() / "mysql-1/bin/mysqld");
  touch(box.EnginesRoot() / "mysql-2/mysqld");
  touch(box.EnginesRoot() / "mysql-3/sub/bin/mysqld");
  touch(box.EnginesRoot() / "mariadb-1/bin/mysqld");
  EXPECT_EQ(*my.engineBaseDir("1"), (box.EnginesRoot() / "mysql-1").string());
  EXPECT_EQ(*my.engineBaseDir("2"), (box.EnginesRoot() / "mysql-2").string());
  EXPECT_EQ(*my.engineBaseDir("3"), (box.EnginesRoot() / "mysql-3/sub").string());
  EXPECT_EQ(*maria.engineBaseDir("1"), (box.EnginesRoot() / "mariadb-1").string());
}

TEST(MariaDBBinExe, FallsBackToTheOlderNames) {
  EngineSandbox box;
  const mariadb::Adapter maria;
  const fs::path bin = box.EnginesRoot() / "mariadb-1" / "bin";
  for (const char* f : {"mysqld", "mysql_install_db", "mysqladmin", "mariadb"}) touch(bin / f);
  EXPECT_EQ(*maria.binExe("1", "mariadbd"), (bin / "mysqld").string());
  EXPECT_EQ(*maria.binExe("1", "mariadb-install-db"), (bin / "mysql_install_db").string());
  EXPECT_EQ(*maria.binExe("1", "mariadb-admin"), (bin / "mysqladmin").string());
  EXPECT_EQ(*maria.binExe("1", "mariadb"), (bin / "mariadb").string());
  // Neither name there: the first name all the same, to fail when run.
  EXPECT_EQ(*maria.binExe("1", "my_print_defaults"), (bin / "my_print_defaults").string());
  fs::remove(bin / "mysqladmin");
  EXPECT_EQ(*maria.binExe("1", "mariadb-admin"), (bin / "mariadb-admin").string());
}

TEST(MariaDBBootstrapSQL, TakesTheFirstReadableNonEmptyScriptOfEachGroup) {
  TempDir tmp;
  const fs::path share = tmp / "share";
  testing::WriteFile(share / "mariadb_system_tables.sql", "");  // empty: the second name counts
  testing::WriteFile(share / "mysql_system_tables.sql", "SYSTEM;");
  testing::WriteFile(share / "fill_help_tables.sql", "HELP;");
  testing::WriteFile(share / "unrelated.sql", "NO;");
  auto sql = mariadb::buildBootstrapSQL(share.string());
  EXPECT_TRUE(sql.anyScript);
  EXPECT_EQ(sql.text,
            "CREATE DATABASE IF NOT EXISTS mysql;\nUSE mysql;\nSET @auth_root_socket=NULL;\n"
            "CREATE DATABASE IF NOT EXISTS mariadb;\nSYSTEM;\nHELP;\n");

  auto none = mariadb::buildBootstrapSQL((tmp / "nothing").string());
  EXPECT_FALSE(none.anyScript);
  EXPECT_EQ(none.text,
            "CREATE DATABASE IF NOT EXISTS mysql;\nUSE mysql;\nSET @auth_root_socket=NULL;\n"
            "CREATE DATABASE IF NOT EXISTS mariadb;\n");
}

TEST(MariaDBShareDir, PrefersShareThenItsSubfoldersThenScripts) {
  TempDir tmp;
  const fs::path base = tmp.path();
  EXPECT_EQ(mariadb::findShareDir(base.string()), (base / "share").string()) << "nothing anywhere";
  touch(base / "scripts/mysql_system_tables.sql");
  EXPECT_EQ(mariadb::findShareDir(base.string()), (base / "scripts").string());
  touch(base / "share/mysql/mysql_system_tables.sql");
  EXPECT_EQ(mariadb::findShareDir(base.string()), (base / "share/mysql").string());
  touch(base / "share/mariadb/mariadb_system_tables.sql");
  EXPECT_EQ(mariadb::findShareDir(base.string()), (base / "share/mariadb").string());
  touch(base / "share/mysql_system_tables.sql");
  EXPECT_EQ(mariadb::findShareDir(base.string()), (base / "share").string());
}

TEST(RedisConfigArgument, IsRelativeToTheDataFolder) {
  domain::Instance in;
  in.DataDir = "/r/instances/x/data";
  in.ConfigDir = "/r/instances/x/config";
  EXPECT_EQ(redis::ConfigArgument(in), "../config/redis.user.conf");
  EXPECT_EQ(redis::ServerArgs(in), (std::vector<std::string>{"../config/redis.user.conf",
                                                             "--include", "../config/redis.conf"}));
  in.ConfigDir = "/r/instances/x/./config//";
  EXPECT_EQ(redis::ConfigArgument(in), "../config/redis.user.conf");
  in.DataDir = "data";  // one relative, one absolute: the cleaned full path
  EXPECT_EQ(redis::ConfigArgument(in), "/r/instances/x/config/redis.user.conf");
}

TEST(Folders, AreMadeWithTheirModes) {
  EngineSandbox box;
  ::umask(022);
  // PostgreSQL, MariaDB and MySQL initialise beside the data folder and rename it into
  // place: a failed initialisation (no engine here) leaves no data folder behind. The modes
  // of the folders they make are shown where the initialisation succeeds (the fake-tool
  // and real-engine tests).
  const std::unique_ptr<engineRunner> adapters[] = {std::make_unique<postgres::Adapter>(),
                                                    std::make_unique<mariadb::Adapter>(),
                                                    std::make_unique<mysql::Adapter>()};
  for (const auto& adapter : adapters) {
    domain::Instance in = box.NewInstance(EngineOf(*adapter), "1");
    EXPECT_FALSE(adapter->Initialize(in)) << EngineOf(*adapter);
    struct stat st {};
    EXPECT_NE(::stat(in.DataDir.c_str(), &st), 0) << EngineOf(*adapter);
    EXPECT_NE(::stat((in.DataDir + ".init").c_str(), &st), 0) << EngineOf(*adapter);
  }
  // Redis writes its whole configuration without an engine present: the owner's alone, as
  // it holds the password.
  const redis::Adapter rd;
  domain::Instance in = box.NewInstance(domain::kRedis, "1");
  ASSERT_TRUE(rd.Initialize(in));
  for (const std::string* dir : {&in.DataDir, &in.ConfigDir, &in.LogDir}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  struct stat st {};
  ASSERT_EQ(::stat((in.ConfigDir + "/redis.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One written by an earlier release, open to others, is closed when written again.
  ASSERT_EQ(::chmod((in.ConfigDir + "/redis.conf").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(in.ConfigDir.c_str(), 0755), 0);
  ASSERT_TRUE(rd.WriteConfig(in));
  ASSERT_EQ(::stat((in.ConfigDir + "/redis.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(in.ConfigDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where a folder belongs.
  testing::WriteFile(box.root() / "blocked", "");
  in.ConfigDir = (box.root() / "blocked" / "config").string();
  auto failed = rd.WriteConfig(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "create dir " + in.ConfigDir + ": mkdir " +
                                          (box.root() / "blocked").string() + ": Not a directory");
}

TEST(ConnectionDetails, PerEngine) {
  domain::Instance in;
  in.Port = 5555;
  const struct {
    std::unique_ptr<engineRunner> adapter;
    domain::ConnectionDetails want;
  } cases[] = {
      {std::make_unique<postgres::Adapter>(),
       {"127.0.0.1", 5555, "postgres", "", "postgres",
        "postgresql://postgres@127.0.0.1:5555/postgres"}},
      {std::make_unique<mysql::Adapter>(),
       {"127.0.0.1", 5555, "root", "", "mysql", "mysql://root@127.0.0.1:5555/mysql"}},
      {std::make_unique<mariadb::Adapter>(),
       {"127.0.0.1", 5555, "root", "", "mysql", "mysql://root@127.0.0.1:5555/mysql"}},
      {std::make_unique<redis::Adapter>(),
       {"127.0.0.1", 5555, "", "", "0", "redis://127.0.0.1:5555"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain::ToJson(c.adapter->ConnectionDetails(in)), domain::ToJson(c.want))
        << EngineOf(*c.adapter);
  }
}

}  // namespace
}  // namespace kelvarion::engines
