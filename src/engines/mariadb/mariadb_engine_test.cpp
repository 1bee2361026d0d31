// The MariaDB adapter against the real MariaDB build from the engine mirror, through both
// initialisation routes: the install tool, and the server's bootstrap mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "base/files.h"
#include "engines/env.h"
#include "engines/mariadb/mariadb.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::engines::mariadb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineMirror;
using testing::EngineSandbox;
using ::testing::HasSubstr;
using testing::ServerGuard;

class MariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARION_NEED_ENGINE_MIRROR(mirror_);
    const auto versions = mirror_.Versions(domain::kMariaDB);
    ASSERT_FALSE(versions.empty());
    version_ = versions.front();
    auto engine = mirror_.Unpack(domain::kMariaDB, version_, box_.EnginesRoot());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
  }

  // Runs a query with the engine's client as root over TCP, the password in the client's
  // variable.
  std::string query(const domain::Instance& in, const std::string& sql) {
    const std::string bin = (engine_ / "bin").string();
    process::Command cmd = Command(bin, bin + "/mariadb",
                                   {"--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P",
                                    std::to_string(in.Port), "-u", "root", "-N", "-B", "-e", sql});
    cmd.Env.push_back("MYSQL_PWD=" + in.Password);
    process::Output out = process::RunCapture(cmd);
    return out.Status ? out.Text : "failed: " + out.Status.error().message() + ": " + out.Text;
  }

  // Starts the initialised instance, checks it answers as configured, and stops it.
  void runAndStop(const domain::Instance& in) {
    ServerGuard server(adapter_, in);
    ASSERT_TRUE(server.StartAndWait(60)) << base::ReadFile(in.LogDir + "/mariadb.log").value_or("");
    EXPECT_TRUE(adapter_.IsRunning(server.instance()));
    EXPECT_EQ(query(in, "select current_user()"), "root@localhost\n");
    EXPECT_EQ(query(in, "select @@datadir = '" + in.DataDir + "/', @@port"),
              "1\t" + std::to_string(in.Port) + "\n");
    // The server's socket is the instance's own, never the system's.
    EXPECT_TRUE(fs::exists(in.RunDir + "/mariadbd.sock"));
    EXPECT_TRUE(fs::exists(in.RunDir + "/mariadbd.pid"));

    ASSERT_TRUE(adapter_.Stop(server.instance()));
    for (int i = 0; i < 200 && process::Alive(server.pid()); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(process::Alive(server.pid()));
    EXPECT_FALSE(adapter_.IsRunning(server.instance()));
    EXPECT_TRUE(fs::exists(in.LogDir + "/stdout.log"));
    EXPECT_THAT(base::ReadFile(in.LogDir + "/mariadb.log").value_or(""),
                HasSubstr("ready for connections"));
  }

  EngineMirror mirror_;
  EngineSandbox box_;
  std::string version_;
  fs::path engine_;
  Adapter adapter_;
};

TEST_F(MariaDB, InstallToolRoute) {
  domain::Instance in = box_.NewInstance(domain::kMariaDB, version_);
  auto init = adapter_.Initialize(in);
  ASSERT_TRUE(init) << init.error().message()
                    << base::ReadFile(in.LogDir + "/mariadb.log").value_or("");
  EXPECT_TRUE(fs::is_directory(in.DataDir + "/mysql"));
  // The bootstrap text would have made the database "mariadb"; the install tool does not.
  EXPECT_FALSE(fs::exists(in.DataDir + "/mariadb"));
  EXPECT_EQ(base::ReadFile(in.DataDir + "/mariadb_upgrade_info").value_or(""),
            version_ + "-MariaDB\n");

  const std::string cnf = base::ReadFile(in.ConfigDir + "/my.cnf").value_or("");
  EXPECT_THAT(cnf,
              HasSubstr("\nbasedir = " + engine_.string() + "\ndatadir = " + in.DataDir + "\n"));
  EXPECT_THAT(cnf, HasSubstr("\nsocket = " + in.RunDir + "/mariadbd.sock\n\nlc-messages-dir = " +
                             (engine_ / "share" / "mysql").string() + "\n\nlog-error = "));
  runAndStop(in);
}

TEST_F(MariaDB, TheInstallToolKeepsItsTemporaryFilesInTheInstancesFolder) {
  // A shared temporary folder lets another server starting meanwhile remove the install's
  // files; where no temporary folder is usable, the install tool still works.
  testing::EnvGuard env;
  env.Set("TMPDIR", (box_.root() / "no-such-folder").c_str());
  domain::Instance in = box_.NewInstance(domain::kMariaDB, version_);
  ASSERT_TRUE(adapter_.Initialize(in));
  // The bootstrap route, taken when the install tool fails, would have made "mariadb".
  EXPECT_FALSE(fs::exists(in.DataDir + "/mariadb"));
}

TEST_F(MariaDB, BootstrapRouteWithoutTheInstallTool) {
  fs::remove(engine_ / "bin" / "mariadb-install-db");
  domain::Instance in = box_.NewInstance(domain::kMariaDB, version_);
  auto init = adapter_.Initialize(in);
  ASSERT_TRUE(init) << init.error().message()
                    << base::ReadFile(in.LogDir + "/mariadb.log").value_or("");
  EXPECT_TRUE(fs::is_directory(in.DataDir + "/mysql"));
  EXPECT_TRUE(fs::is_directory(in.DataDir + "/mariadb"));
  EXPECT_EQ(base::ReadFile(in.DataDir + "/mariadb_upgrade_info").value_or(""),
            version_ + "-MariaDB\n");
  runAndStop(in);
}

TEST_F(MariaDB, ACopiedInstanceStartsAndAnswersAsAFreshOne) {
  // Fresh: with no template folder to be made, the install tool runs in place.
  const fs::path templates = engine_ / ".templates";
  fs::create_directories(templates);
  fs::permissions(templates, fs::perms::owner_read | fs::perms::owner_exec);
  domain::Instance fresh = box_.NewInstance(domain::kMariaDB, version_, "fresh");
  auto made = adapter_.Initialize(fresh);
  fs::permissions(templates, fs::perms::owner_all);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(fs::is_empty(templates));
  domain::Instance first = box_.NewInstance(domain::kMariaDB, version_, "first");
  ASSERT_TRUE(adapter_.Initialize(first));
  domain::Instance copy = box_.NewInstance(domain::kMariaDB, version_, "copy");
  ASSERT_TRUE(adapter_.Initialize(copy));
  EXPECT_EQ(fs::status(copy.DataDir).permissions(), fs::status(fresh.DataDir).permissions());

  const char* same[] = {
      "select current_user()",
      "select user, host, plugin from mysql.user order by 1, 2",
      "show databases",
      "select @@character_set_server, @@collation_server",
  };
  std::vector<std::string> freshAnswers;
  {
    ServerGuard server(adapter_, fresh);
    ASSERT_TRUE(server.StartAndWait(60));
    for (const char* sql : same) freshAnswers.push_back(query(fresh, sql));
  }
  runAndStop(copy);  // starts, answers as root, stops
  ServerGuard server(adapter_, copy);
  ASSERT_TRUE(server.StartAndWait(60));
  for (size_t i = 0; i < std::size(same); ++i) {
    EXPECT_THAT(freshAnswers[i], ::testing::Not(::testing::StartsWith("failed"))) << same[i];
    EXPECT_EQ(query(copy, same[i]), freshAnswers[i]) << same[i];
  }
  EXPECT_EQ(query(copy, "select @@port"), std::to_string(copy.Port) + "\n");
}

TEST_F(MariaDB, AStartWithoutTheUpgradeToolsFileKeepsTheData) {
  domain::Instance in = box_.NewInstance(domain::kMariaDB, version_);
  ASSERT_TRUE(adapter_.Initialize(in));
  {
    ServerGuard server(adapter_, in);
    ASSERT_TRUE(server.StartAndWait(60));
    ASSERT_EQ(query(in,
                    "create database shop; create table shop.orders (id int primary key); "
                    "insert into shop.orders values (1), (2)"),
              "");
    ASSERT_TRUE(adapter_.Stop(server.instance()));
  }
  // The file belongs to the engine's upgrade tool; without it the data is still complete.
  ASSERT_TRUE(fs::remove(in.DataDir + "/mariadb_upgrade_info"));
  ServerGuard server(adapter_, in);
  ASSERT_TRUE(server.StartAndWait(60)) << base::ReadFile(in.LogDir + "/mariadb.log").value_or("");
  EXPECT_EQ(query(in, "select count(*) from shop.orders"), "2\n");
}

}  // namespace
}  // namespace kelvarion::engines::mariadb
