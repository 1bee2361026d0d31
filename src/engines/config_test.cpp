// The managed configuration files, line for line as the engines read them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "engines/engine_of_test_support.h"
#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "support/engine_mirror.h"
#include "support/postgres_config_test_support.h"
#include "support/test_support.h"

namespace kelvarion::engines {
namespace {

using testing::EngineOf;

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using testing::EngineSandbox;
using ::testing::StartsWith;

// The file's lines; every line, the last one included, must end with a lone line feed.
std::vector<std::string> fileLines(const std::string& path) {
  // Besides splitting, this asserts that the file exists, ends with a line feed and holds no
  // carriage return, so every caller checks line endings too.
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path;
  // A missing file gives no lines, so the caller's matcher fails instead of the test crashing.
  if (!text) return {};
  EXPECT_TRUE(text->ends_with("\n")) << path;
  EXPECT_EQ(text->find('\r'), std::string::npos) << path;
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ending in a line feed becomes a line: "a\n\nb\n" gives "a", "" and "b".
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  return lines;
}

void touch(const fs::path& p) { testing::WriteFile(p, "x"); }

TEST(PostgresConfig, FollowsTheTemplateAndQuotesTheDataFolder) {
  EngineSandbox box;
  domain::Instance in = box.NewInstance(domain::kPostgreSQL, "16.4", "pg one");
  in.Port = 5433;
  // A quote and a backslash in the path: the expected value doubles the quote and the backslash
  // inside single quotes.
  in.DataDir = "/home/o'brien/back\\slash/data";
  ASSERT_TRUE(postgres::Adapter().WriteConfig(in));
  EXPECT_THAT(
      fileLines(in.ConfigDir + "/postgresql.conf"),
      ElementsAreArray(testing::PostgresConfigLines(
          "pg one", 5433, postgres::QuoteConfigString(in.ConfigDir + "/postgresql.user.conf"),
          R"('/home/o''brien/back\\slash/data')",
          postgres::QuoteConfigString(in.ConfigDir + "/pg_hba.conf"),
          postgres::QuoteConfigString(in.RunDir))));
  // Only the owner's own socket goes without a password.
  EXPECT_THAT(fileLines(in.ConfigDir + "/pg_hba.conf"),
              ::testing::IsSupersetOf({"local   all   all                  trust",
                                       "host    all   all   127.0.0.1/32   scram-sha-256"}));
  // Every line that is not a comment either starts with "local" or ends with scram-sha-256, so no
  // TCP line is trusted without a password.
  for (const std::string& line : fileLines(in.ConfigDir + "/pg_hba.conf")) {
    if (!line.empty() && line[0] != '#') {
      EXPECT_THAT(line, AnyOf(StartsWith("local"), EndsWith("scram-sha-256")));
    }
  }
  // The config and run folders exist afterwards, as does the log folder: the owner's only.
  for (const std::string& dir : {in.ConfigDir, in.LogDir, in.RunDir}) {
    EXPECT_TRUE(fs::is_directory(dir));
    // Masked with all so that only the rwx bits are compared: 0700 is expected.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  // Line feeds and carriage returns become backslash escapes, so a value cannot start a new line.
  EXPECT_EQ(postgres::QuoteConfigString("a\nb\rc"), R"('a\nb\rc')");
}

// A run folder too deep for a socket address: the socket goes to a folder of this user's
// under /tmp, which must be private; one that someone else could enter is refused.
TEST(PostgresConfig, SocketTooDeepForTheRunFolderGoesToAPrivateFolder) {
  EngineSandbox box;
  domain::Instance in = box.NewInstance(domain::kPostgreSQL, "16.4", "deep");
  // 120 more characters push the socket path past what a socket address holds.
  in.RunDir = in.RunDir + "/" + std::string(120, 'r');
  const std::string dir = postgres::SocketDir(in);
  // The expected folder lies under /tmp and is named after the effective user id, with one
  // subfolder per instance ID.
  EXPECT_EQ(dir, "/tmp/kelvarion-" + std::to_string(::geteuid()) + "/" + in.ID);
  ASSERT_TRUE(postgres::Adapter().WriteConfig(in));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(fileLines(in.ConfigDir + "/postgresql.conf"),
              ::testing::Contains("unix_socket_directories = '" + dir + "'"));
  // 0701 lets others enter the folder, which WriteConfig must then refuse.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
  auto st = postgres::Adapter().WriteConfig(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "socket folder " + dir + " is not private to this user");
  // Removed here because the folder lies outside the sandbox.
  fs::remove_all(dir);
}

TEST(MySQLConfig, FollowsTheTemplateWithBaseFolderAndSocket) {
  EngineSandbox box;
  const fs::path engine = box.EnginesRoot() / "mysql-8.4.2";
  // An engine executable in place, so the configuration gains its base-folder line.
  touch(engine / "bin" / "mysqld");
  domain::Instance in = box.NewInstance(domain::kMySQL, "8.4.2", "my one");
  in.Port = 3307;
  ASSERT_TRUE(mysql::Adapter().WriteConfig(in));
  const std::vector<std::string> want = {
      "# Kelvarion managed my.cnf: written anew at every start. Your own settings go in",
      "# my.user.cnf, read first, so that the keys below win.",
      "# Instance: my one",
      "",
      "!include " + in.ConfigDir + "/my.user.cnf",
      "",
      "[mysqld]",
      "# Network",
      "bind-address = 127.0.0.1",
      "port = 3307",
      "",
      "# Paths",
      "basedir = " + engine.string(),
      "datadir = " + in.DataDir,
      "pid-file = " + in.RunDir + "/mysqld.pid",
      "socket = " + in.RunDir + "/mysqld.sock",
      "",
      "# Logging",
      "log-error = " + in.LogDir + "/mysql.log",
      "",
      "[client]",
      "port = 3307",
  };
  EXPECT_THAT(fileLines(in.ConfigDir + "/my.cnf"), ElementsAreArray(want));

  // Without the engine there is no base-folder line; a run folder too deep for a socket
  // address gives the per-port socket under /tmp.
  in.Version = "0.0";
  // A 90-character folder name makes the socket path too long, so the socket falls back to one
  // named after the port.
  in.RunDir = (box.root() / std::string(90, 'r') / "run").string();
  ASSERT_TRUE(mysql::Adapter().WriteConfig(in));
  std::vector<std::string> without = want;
  // Index 12 is the basedir line; after erasing it, the pid-file and socket lines move to 13 and
  // 14.
  without.erase(without.begin() + 12);
  without[13] = "pid-file = " + in.RunDir + "/mysqld.pid";
  without[14] = "socket = /tmp/mysql-3307.sock";
  EXPECT_THAT(fileLines(in.ConfigDir + "/my.cnf"), ElementsAreArray(without));
}

TEST(MariaDBConfig, FollowsTheTemplateWithOptionalPluginAndMessagesLines) {
  EngineSandbox box;
  const fs::path engine = box.EnginesRoot() / "mariadb-11.4.2";
  touch(engine / "bin" / "mariadbd");
  domain::Instance in = box.NewInstance(domain::kMariaDB, "11.4.2", "ma");
  in.Port = 3308;
  // Optional lines go after the socket line and before log-error; the [mysqld] section repeats
  // address, port and folders, and [client] gives the port and socket.
  const auto expected = [&](const std::vector<std::string>& optional) {
    std::vector<std::string> lines = {
        "# Kelvarion managed MariaDB configuration: written anew at every start. Your own",
        "# settings go in my.user.cnf, read first, so that the keys below win.",
        "# Instance: ma",
        "",
        "!include " + in.ConfigDir + "/my.user.cnf",
        "",
        "[mariadbd]",
        "bind-address = 127.0.0.1",
        "port = 3308",
        "basedir = " + engine.string(),
        "datadir = " + in.DataDir,
        "pid-file = " + in.RunDir + "/mariadbd.pid",
        "socket = " + in.RunDir + "/mariadbd.sock",
    };
    lines.insert(lines.end(), optional.begin(), optional.end());
    for (const std::string& l :
         {"log-error = " + in.LogDir + "/mariadb.log", std::string(), std::string("[mysqld]"),
          std::string("bind-address = 127.0.0.1"), std::string("port = 3308"),
          "basedir = " + engine.string(), "datadir = " + in.DataDir, std::string(),
          std::string("[client]"), std::string("port = 3308"),
          "socket = " + in.RunDir + "/mariadbd.sock"}) {
      lines.push_back(l);
    }
    return lines;
  };

  ASSERT_TRUE(mariadb::Adapter().WriteConfig(in));
  // With neither a plugin folder nor messages, the two optional spots are blank lines.
  EXPECT_THAT(fileLines(in.ConfigDir + "/my.cnf"), ElementsAreArray(expected({"", ""})));

  // A plugin folder, and messages beside a system-tables script.
  fs::create_directories(engine / "lib" / "plugin");
  touch(engine / "share" / "mysql" / "mysql_system_tables.sql");
  touch(engine / "share" / "mysql" / "english" / "errmsg.sys");
  ASSERT_TRUE(mariadb::Adapter().WriteConfig(in));
  EXPECT_THAT(fileLines(in.ConfigDir + "/my.cnf"),
              ElementsAreArray(
                  expected({"plugin-dir = " + (engine / "lib" / "plugin").string(), "",
                            "lc-messages-dir = " + (engine / "share" / "mysql").string(), ""})));
}

TEST(RedisConfig, FollowsTheTemplate) {
  EngineSandbox box;
  domain::Instance in = box.NewInstance(domain::kRedis, "7.0.15", "cache");
  in.Port = 6380;
  in.Password = R"(p"w\d)";
  ASSERT_TRUE(redis::Adapter().WriteConfig(in));
  EXPECT_THAT(
      fileLines(in.ConfigDir + "/redis.conf"),
      ElementsAreArray<std::string>({
          "# Kelvarion managed redis.conf: written anew at every start and read after your own",
          "# redis.user.conf (the file the server is started with, which CONFIG REWRITE writes),",
          "# so that the keys below win.",
          "# Instance: cache",
          "",
          "# Network",
          "bind 127.0.0.1",
          "port 6380",
          "protected-mode yes",
          "unixsocket \"\"",
          "",
          "# The server runs in the instance's data folder and keeps its files there",
          "dir ./",
          "",
          "# Logging: standard output, which Kelvarion keeps in the instance's log",
          "logfile \"\"",
          "",
          "# Kelvarion runs the server in the foreground",
          "daemonize no",
          "",
          "# Process id file (relative to the working directory), how Kelvarion knows its server",
          "pidfile \"../run/redis.pid\"",
          "",
          "# Every client presents the instance's password",
          R"(requirepass "p\"w\\d")",
      }));
  // Reading the password back from the written file gives the original, escapes undone.
  EXPECT_EQ(redis::ConfiguredPassword(in.ConfigDir), in.Password);
  EXPECT_TRUE(std::filesystem::is_directory(in.RunDir)) << "the pid file's folder is made";
}

TEST(ConfigComment, ANameCanNeverAddALine) {
  EngineSandbox box;
  // The name holds a line feed, a carriage return plus line feed, and a vertical tab, each a way a
  // reader could see a new line.
  const std::string evil = "evil\nshared_preload_libraries = 'x'\r\nport 1\x0b";
  const struct {
    std::unique_ptr<engineRunner> adapter;
    const char* file;
    size_t lines;
    // The fixed counts and the index of the name's line show that the name added no line to any
    // file.
    size_t nameLine;
  } cases[] = {
      {std::make_unique<postgres::Adapter>(), "postgresql.conf", 23, 3},
      {std::make_unique<mysql::Adapter>(), "my.cnf", 21, 2},
      {std::make_unique<mariadb::Adapter>(), "my.cnf", 26, 2},
      {std::make_unique<redis::Adapter>(), "redis.conf", 25, 3},
  };
  for (const auto& c : cases) {
    domain::Instance in = box.NewInstance(EngineOf(*c.adapter), "1", evil);
    ASSERT_TRUE(c.adapter->WriteConfig(in)) << EngineOf(*c.adapter);
    auto lines = fileLines(in.ConfigDir + "/" + c.file);
    EXPECT_EQ(lines.size(), c.lines) << EngineOf(*c.adapter);
    ASSERT_GT(lines.size(), c.nameLine);
    // Each control character becomes one space: the CRLF pair gives two spaces and the vertical
    // tab a trailing one.
    EXPECT_EQ(lines[c.nameLine], "# Instance: evil shared_preload_libraries = 'x'  port 1 ")
        << EngineOf(*c.adapter);
  }
}

}  // namespace
}  // namespace kelvarion::engines
