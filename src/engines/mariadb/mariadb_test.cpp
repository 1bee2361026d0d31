// MariaDB's initialisation and stop paths against stand-in scripts, to reach the failures a
// real MariaDB will not show (the real routes run in mariadb_engine_test.cpp).
#include "engines/mariadb/mariadb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "process/process.h"
#include "support/engine_mirror.h"
#include "support/test_support.h"

namespace kelvarion::engines::mariadb {
namespace {

namespace fs = std::filesystem;
using testing::EngineSandbox;
using testing::EnvGuard;
using ::testing::HasSubstr;

constexpr const char* kBootstrapHeader =
    "CREATE DATABASE IF NOT EXISTS mysql;\nUSE mysql;\nSET @auth_root_socket=NULL;\n"
    "CREATE DATABASE IF NOT EXISTS mariadb;\n";

// Each script records its arguments (one a line), its input and MYSQL_HOME in $FAKE_DIR.
constexpr const char* kRecorder = R"(#!/bin/sh
name=$(basename "$0")
printf '%s\n' "$@" > "$FAKE_DIR/$name.args"
echo "${MYSQL_HOME:--}" > "$FAKE_DIR/$name.home"
)";

class MariaDBFake : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = box_.EnginesRoot() / "mariadb-11.4.2";
    fake_ = box_.root() / "fake";
    fs::create_directories(fake_);
    env_.Set("FAKE_DIR", fake_.string());
    script("mariadbd",
           "cat > \"$FAKE_DIR/mariadbd.stdin\"\n[ -z \"$FAKE_FAIL\" ] || { echo bootstrap broke; "
           "exit 3; }\n");
    testing::WriteFile(engine_ / "share" / "mysql_system_tables.sql", "SYSTEM TABLES;");
    in_ = box_.NewInstance(domain::kMariaDB, "11.4.2");
  }

  void script(const std::string& name, const std::string& body) {
    const fs::path p = engine_ / "bin" / name;
    testing::WriteFile(p, std::string(kRecorder) + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string recorded(const std::string& file) const {
    return base::ReadFile(fake_ / file).value_or("<none>");
  }
  // The data folder a recorded run was given: the version's template, built once in a
  // folder of its own in the engine folder and copied into each instance.
  std::string builtIn(const std::string& args) const {
    const size_t at = args.find("--datadir=");
    if (at == std::string::npos) return "<none>";
    const std::string dir = args.substr(at + 10, args.find('\n', at) - at - 10);
    EXPECT_THAT(dir, ::testing::StartsWith((engine_ / ".templates").string() + "/"));
    EXPECT_THAT(dir, ::testing::EndsWith("/data"));
    return dir;
  }

  EngineSandbox box_;
  EnvGuard env_;
  fs::path engine_, fake_;
  domain::Instance in_;
  Adapter adapter_;
};

TEST_F(MariaDBFake, WithoutAnInstallToolTheServerBootstraps) {
  fs::create_directories(engine_ / "lib" / "plugin");
  ASSERT_TRUE(adapter_.Initialize(in_));
  const std::string cnf = in_.ConfigDir + "/my.cnf";
  EXPECT_EQ(recorded("mariadbd.args"),
            "--defaults-file=" + cnf + "\n--bootstrap\n--basedir=" + engine_.string() +
                "\n--datadir=" + builtIn(recorded("mariadbd.args")) +
                "\n--log-warnings=0\n--enforce-storage-engine=\n--max_allowed_packet=8M\n"
                "--net_buffer_length=16K\n--tmpdir=" +
                in_.RunDir + "\n--plugin-dir=" + (engine_ / "lib" / "plugin").string() + "\n");
  EXPECT_EQ(recorded("mariadbd.stdin"), std::string(kBootstrapHeader) + "SYSTEM TABLES;\n");
  EXPECT_EQ(recorded("mariadbd.home"), in_.ConfigDir + "\n");
  EXPECT_EQ(base::ReadFile(in_.DataDir + "/mariadb_upgrade_info").value_or(""), "11.4.2-MariaDB\n");
  EXPECT_EQ(fs::status(in_.DataDir).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // Without lib/plugin: the fixed arguments only (the template, gone, is built again).
  fs::remove_all(engine_ / "lib");
  fs::remove_all(engine_ / ".templates");
  domain::Instance other = box_.NewInstance(domain::kMariaDB, "11.4.2");
  ASSERT_TRUE(adapter_.Initialize(other));
  EXPECT_THAT(recorded("mariadbd.args"),
              ::testing::EndsWith("--net_buffer_length=16K\n--tmpdir=" + other.RunDir + "\n"));
}

TEST_F(MariaDBFake, AFailingInstallToolFallsThroughToTheBootstrap) {
  script("mariadb-install-db",
         "echo 'FATAL ERROR: cannot find resolveip'\ntouch \"$FAKE_DIR/partial\"\nexit 1\n");
  ASSERT_TRUE(adapter_.Initialize(in_));
  EXPECT_EQ(recorded("mariadb-install-db.args"),
            "--defaults-file=" + in_.ConfigDir +
                "/my.cnf\n--datadir=" + builtIn(recorded("mariadb-install-db.args")) +
                "\n--auth-root-authentication-method=normal\n--skip-test-db\n--tmpdir=" +
                in_.RunDir + "\n");
  EXPECT_EQ(recorded("mariadb-install-db.home"), in_.ConfigDir + "\n");
  EXPECT_THAT(recorded("mariadbd.args"), HasSubstr("--bootstrap\n"));
}

TEST_F(MariaDBFake, AFailedBootstrapRemovesTheDataFolder) {
  env_.Set("FAKE_FAIL", "1");
  auto init = adapter_.Initialize(in_);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(),
            "mariadbd --bootstrap failed: exit status 3\nbootstrap broke\n");
  EXPECT_FALSE(fs::exists(in_.DataDir));

  auto start = adapter_.Start(in_);
  ASSERT_FALSE(start);
  EXPECT_EQ(
      start.error().message(),
      "auto-initialize mariadb: mariadbd --bootstrap failed: exit status 3\nbootstrap broke\n");
}

TEST_F(MariaDBFake, NoSQLScriptsMeansNoBootstrapRun) {
  fs::remove_all(engine_ / "share");
  auto init = adapter_.Initialize(in_);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(),
            "no MariaDB initialization SQL files found in " + (engine_ / "share").string());
  EXPECT_EQ(recorded("mariadbd.args"), "<none>");
}

TEST_F(MariaDBFake, StopAsksOnlyTheInstancesOwnServerOverTCP) {
  // Nothing of the instance's runs: the stop contacts nothing.
  script("mariadb-admin", "exit 1\n");
  ASSERT_TRUE(adapter_.Stop(in_));
  EXPECT_EQ(recorded("mariadb-admin.args"), "<none>");

  // Its server: a stand-in that works in the data folder, writes the pid file and listens
  // on the configured port. The tool reaches it over TCP (here: ends it) and the stop waits
  // for it to be gone. A record that names another port (edited by an older version while
  // the server ran) does not lead the tool elsewhere: it goes to the server's own port.
  for (const bool recordMoved : {false, true}) {
    SCOPED_TRACE(recordMoved ? "the record names another port" : "the record's port");
    fs::create_directories(in_.DataDir);
    ASSERT_TRUE(adapter_.WriteConfig(in_));
    fs::copy_file(FAKE_MYSQL_TOOL, engine_ / "bin" / "mysqld", fs::copy_options::skip_existing);
    auto server = process::Launch({(engine_ / "bin" / "mysqld").string(),
                                   {"--defaults-file=" + in_.ConfigDir + "/my.cnf"},
                                   process::Environ(),
                                   ""});
    ASSERT_TRUE(server);
    for (int i = 0; i < 400 && !adapter_.IsRunning(in_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(adapter_.ServerPID(in_), *server);
    script("mariadb-admin", "kill $(head -n 1 \"" + in_.RunDir + "/mariadbd.pid\")\n");
    domain::Instance record = in_;
    if (recordMoved) record.Port = testing::FreePort();
    ASSERT_TRUE(adapter_.Stop(record));
    EXPECT_FALSE(process::Alive(*server));
    // The password from the owner's option file, never on the command line.
    EXPECT_EQ(recorded("mariadb-admin.args"),
              "--defaults-extra-file=" + in_.ConfigDir +
                  "/client.cnf\n--protocol=tcp\n-u\nroot\n-h\n127.0.0.1\n-P\n" +
                  std::to_string(in_.Port) + "\nshutdown\n");
    EXPECT_EQ(recorded("mariadb-admin.home"), "-\n")
        << "the stop tool gets no MYSQL_HOME of its own";
  }
}

}  // namespace
}  // namespace kelvarion::engines::mariadb
