// The MySQL adapter against stand-in tools (testdata/fake_mysql_tool.cpp): no MySQL build
// can be had on the test machines.
#include "engines/mysql/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "process/process.h"
#include "support/engine_mirror.h"
#include "support/test_support.h"

namespace kelvarion::engines::mysql {
namespace {

namespace fs = std::filesystem;
using testing::EngineSandbox;
using testing::EnvGuard;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServerGuard;
using ::testing::StartsWith;

class MySQLFake : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = box_.EnginesRoot() / "mysql-8.4.2";
    fs::create_directories(engine_ / "bin");
    for (const char* name : {"mysqld", "mysqladmin"})
      fs::copy_file(FAKE_MYSQL_TOOL, engine_ / "bin" / name);
    log_ = box_.root() / "calls.log";
    env_.Set("FAKE_TOOL_LOG", log_.string());
    env_.Set("FAKE_MYSQLD", nullptr);
    env_.Set("FAKE_MYSQLADMIN", nullptr);
    in_ = box_.NewInstance(domain::kMySQL, "8.4.2");
  }

  std::string calls() const { return base::ReadFile(log_).value_or(""); }

  EngineSandbox box_;
  EnvGuard env_;
  fs::path engine_;
  fs::path log_;
  domain::Instance in_;
  Adapter adapter_;
};

TEST_F(MySQLFake, InitializeReplacesAnEmptyFolderThenRunsInsecureInitialisationOnce) {
  fs::create_directories(in_.DataDir);
  ASSERT_TRUE(adapter_.Initialize(in_));
  EXPECT_TRUE(fs::is_directory(fs::path(in_.DataDir) / "mysql"));
  // Built beside the data folder, which appears only once complete.
  EXPECT_EQ(calls(), "mysqld --defaults-file=" + in_.ConfigDir +
                         "/my.cnf --datadir=" + in_.DataDir +
                         ".init --initialize-insecure MYSQL_HOME=" + in_.ConfigDir + "\n");
  EXPECT_FALSE(fs::exists(in_.DataDir + ".init"));
  EXPECT_EQ(fs::status(in_.DataDir).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_THAT(*base::ReadFile(in_.ConfigDir + "/my.cnf"),
              HasSubstr("\nbasedir = " + engine_.string() + "\n"));

  // Initialised: nothing runs, nothing is written.
  fs::remove(in_.ConfigDir + "/my.cnf");
  ASSERT_TRUE(adapter_.Initialize(in_));
  EXPECT_FALSE(fs::exists(in_.ConfigDir + "/my.cnf"));
  EXPECT_EQ(calls().size(), calls().find('\n') + 1) << "one call only";
}

TEST_F(MySQLFake, AnInitialisationCutShortIsEndedAndRedone) {
  // A run left behind by a program killed meanwhile: it has made its "mysql" folder and
  // is still busy with the folder beside the data folder.
  ASSERT_TRUE(adapter_.WriteConfig(in_));
  const std::string building = in_.DataDir + ".init";
  fs::create_directories(building);
  process::Command cut{(engine_ / "bin" / "mysqld").string(),
                       {"--defaults-file=" + in_.ConfigDir + "/my.cnf", "--datadir=" + building,
                        "--initialize-insecure"},
                       process::Environ(),
                       ""};
  cut.Env.push_back("FAKE_MYSQLD=hang-init");
  auto hung = process::Launch(cut);
  ASSERT_TRUE(hung);
  for (int i = 0; i < 500 && !fs::exists(building + "/mysql"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(building + "/mysql"));
  EXPECT_FALSE(fs::exists(in_.DataDir + "/mysql")) << "an unfinished run is never in place";
  testing::WriteFile(fs::path(building) / "half-written", "");

  auto init = adapter_.Initialize(in_);
  const bool hungAlive = process::Alive(*hung);
  if (hungAlive) ::kill(*hung, SIGKILL);
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_FALSE(hungAlive) << "the run cut short is ended";
  EXPECT_TRUE(fs::is_directory(in_.DataDir + "/mysql"));
  EXPECT_FALSE(fs::exists(in_.DataDir + "/half-written")) << "redone from the start";
  EXPECT_FALSE(fs::exists(building));

  // A running server of the instance is never taken for an unfinished run, even when its
  // data folder shows nothing.
  ServerGuard server(adapter_, in_);
  ASSERT_TRUE(server.StartAndWait(10));
  for (const auto& entry : fs::directory_iterator(in_.DataDir)) fs::remove_all(entry.path());
  auto again = adapter_.Initialize(in_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("already running (pid {})", server.pid()));
  EXPECT_TRUE(adapter_.IsRunning(server.instance()));
}

TEST_F(MySQLFake, FailedInitialisationRemovesTheDataFolder) {
  env_.Set("FAKE_MYSQLD", "fail-init");
  auto init = adapter_.Initialize(in_);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(),
            "mysqld --initialize-insecure failed: exit status 1\n"
            "[ERROR] [MY-010457] --initialize specified but the data directory is unusable\n");
  EXPECT_FALSE(fs::exists(in_.DataDir));

  auto start = adapter_.Start(in_);
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().message(),
              StartsWith("auto-initialize mysql: mysqld --initialize-insecure failed: "));
}

TEST_F(MySQLFake, StartProbeAndStop) {
  ServerGuard server(adapter_, in_);
  ASSERT_TRUE(server.StartAndWait(10));
  EXPECT_TRUE(adapter_.IsRunning(server.instance()));
  // The server reads the instance's accounts from its init file at every start.
  EXPECT_THAT(calls(), HasSubstr("mysqld --defaults-file=" + in_.ConfigDir +
                                 "/my.cnf --init-file=" + in_.ConfigDir +
                                 "/init.sql MYSQL_HOME=" + in_.ConfigDir + "\n"));

  ASSERT_TRUE(adapter_.Stop(server.instance()));
  // The stop tool got no MYSQL_HOME of its own and the exact arguments: the password from
  // the option file, which only the owner can read, never on the command line.
  EXPECT_THAT(calls(), HasSubstr("mysqladmin --defaults-extra-file=" + in_.ConfigDir +
                                 "/client.cnf -u root -h 127.0.0.1 -P " + std::to_string(in_.Port) +
                                 " shutdown MYSQL_HOME=-\n"));
  EXPECT_THAT(calls(), Not(HasSubstr(in_.Password)));
  for (const char* file : {"init.sql", "client.cnf"}) {
    EXPECT_THAT(base::ReadFile(in_.ConfigDir + "/" + file).value_or(""), HasSubstr(in_.Password))
        << file;
    EXPECT_EQ(fs::status(in_.ConfigDir + "/" + file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  EXPECT_FALSE(adapter_.IsRunning(server.instance()));
  EXPECT_THAT(*base::ReadFile(in_.LogDir + "/stdout.log"), HasSubstr("fake mysqld shutting down"));

  // Nothing listens any more: the tool's "Can't connect" counts as stopped.
  EXPECT_TRUE(adapter_.Stop(server.instance()));
}

TEST_F(MySQLFake, TheServerChecksTheUsersFileWithTheManagedOneBeforeAChangeIsKept) {
  ASSERT_TRUE(adapter_.WriteConfig(in_));
  const std::string myCnf = *base::ReadFile(in_.ConfigDir + "/my.cnf");
  const std::string userFile = adapter_.Layer(in_)->Path;
  const std::string starting = *base::ReadFile(userFile);

  // The server's own words for an option it does not know, read through the managed
  // file's include; the check runs as a start would, with the instance's MYSQL_HOME.
  testing::WriteFile(userFile, starting + "no_such_option = 1\n");
  auto refused = adapter_.CheckSettings(in_, {{"no_such_option", "1"}}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the server refuses the settings: [ERROR] [MY-000067] [Server] unknown variable "
            "'no_such_option=1'.");
  EXPECT_THAT(calls(),
              HasSubstr("mysqld --defaults-file=" + in_.ConfigDir +
                        "/my.check.cnf --validate-config MYSQL_HOME=" + in_.ConfigDir + "\n"));

  testing::WriteFile(userFile, starting + "max_connections = 40\n");
  EXPECT_TRUE(adapter_.CheckSettings(in_, {{"max_connections", "40"}}, 0));
  // The check's own file goes; my.cnf stays as the running server read it.
  EXPECT_FALSE(fs::exists(in_.ConfigDir + "/my.check.cnf"));
  EXPECT_EQ(*base::ReadFile(in_.ConfigDir + "/my.cnf"), myCnf);
}

TEST_F(MySQLFake, StopToolFailingWhileTheServerAnswers) {
  ServerGuard server(adapter_, in_);
  ASSERT_TRUE(server.StartAndWait(10));
  env_.Set("FAKE_MYSQLADMIN", "fail");

  // The recorded id now belongs to another program: it is left alone, and the server named
  // by its pid file is the one the forced kill ends.
  auto stranger = process::Launch(process::Command{"/bin/sleep", {"30"}, process::Environ(), ""});
  ASSERT_TRUE(stranger);
  domain::Instance reused = server.instance();
  reused.PID = *stranger;
  auto stopped = adapter_.Stop(reused);
  const bool strangerAlive = process::Alive(*stranger);
  ::kill(*stranger, SIGKILL);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(strangerAlive);
  EXPECT_FALSE(process::Alive(server.pid()));
  EXPECT_FALSE(adapter_.IsRunning(server.instance()));
}

TEST_F(MySQLFake, AnythingElseOnThePortIsNeverStopped) {
  ServerGuard server(adapter_, in_);
  ASSERT_TRUE(server.StartAndWait(10));
  // Another instance on the same port finds a server answering, but not its own: its stop
  // contacts nothing.
  domain::Instance other = box_.NewInstance(domain::kMySQL, "8.4.2", "other");
  other.Port = in_.Port;
  other.PID = server.pid();
  EXPECT_EQ(adapter_.ServerPID(other), 0);
  ASSERT_TRUE(adapter_.Stop(other));
  EXPECT_THAT(calls(), Not(HasSubstr("mysqladmin")));
  EXPECT_TRUE(adapter_.IsRunning(server.instance()));
  EXPECT_EQ(adapter_.ServerPID(in_), server.pid());
}

TEST_F(MySQLFake, AStopNeverReachesTheServerOnAPortTheRecordMovedTo) {
  // Two instances' servers; the first's record then names the second's port (edited while
  // its server ran). Its stop ends its own server, and the other one runs on.
  domain::Instance other = box_.NewInstance(domain::kMySQL, "8.4.2", "other");
  ServerGuard mine(adapter_, in_), theirs(adapter_, other);
  ASSERT_TRUE(mine.StartAndWait(10));
  ASSERT_TRUE(theirs.StartAndWait(10));
  domain::Instance moved = mine.instance();
  moved.Port = other.Port;
  ASSERT_TRUE(adapter_.Stop(moved));
  EXPECT_FALSE(process::Alive(mine.pid()));
  EXPECT_TRUE(adapter_.IsRunning(theirs.instance()));
  EXPECT_EQ(adapter_.ServerPID(other), theirs.pid());
  EXPECT_THAT(calls(),
              HasSubstr(" -u root -h 127.0.0.1 -P " + std::to_string(in_.Port) + " shutdown"));
}

TEST_F(MySQLFake, VanishedEngineFolder) {
  ServerGuard server(adapter_, in_);
  ASSERT_TRUE(server.StartAndWait(10));
  fs::remove_all(engine_);

  // Known by its pid file, the server is ended without its stop tool.
  domain::Instance noPid = server.instance();
  noPid.PID = 0;
  ASSERT_TRUE(adapter_.Stop(noPid));
  EXPECT_FALSE(process::Alive(server.pid()));
  // Nothing runs any more: nothing to stop, even without the tool.
  EXPECT_TRUE(adapter_.Stop(noPid));

  // The configuration is still written, without the base-folder line.
  ASSERT_TRUE(adapter_.WriteConfig(in_));
  EXPECT_THAT(*base::ReadFile(in_.ConfigDir + "/my.cnf"), HasSubstr("# Paths\ndatadir = "));
}

TEST_F(MySQLFake, LaunchAndLogFailures) {
  ASSERT_TRUE(adapter_.Initialize(in_));
  // A log folder that is a file: the error comes back unchanged, nothing is started.
  fs::remove_all(in_.LogDir);
  testing::WriteFile(in_.LogDir, "");
  auto started = adapter_.Start(in_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "update mysql configuration: create dir " + in_.LogDir +
                                           ": mkdir " + in_.LogDir + ": Not a directory");
  fs::remove(in_.LogDir);

  // A server program that cannot be executed.
  fs::permissions(engine_ / "bin" / "mysqld", fs::perms::owner_read | fs::perms::owner_write);
  started = adapter_.Start(in_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "start mysqld: exec " + (engine_ / "bin" / "mysqld").string() + ": Permission denied");
}

}  // namespace
}  // namespace kelvarion::engines::mysql
