// Upgrades of real instances. PostgreSQL: pg_upgrade (the mirror's 14 to the PostgreSQL 15
// installed on this machine, whose pg_upgrade is made for that very server), logical copies
// with the pg_dumpall of 15 that the mirror's 15.1 build carries (14 → 15.1, 15.1 → 17.0), a
// refusal when no tool reads the old major (16 → 17), a target that lacks an extension the
// data uses, and a new server that does not start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "engines/installations.h"
#include "manager/engines_test_support.h"
#include "manager/upgrade_work.h"
#include "paths/paths.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ManagerEngines;

class UpgradeEngines : public ManagerEngines {
 protected:
  // The manager again over the same data root, finding the engines installed on this machine
  // when asked, and stopping at the upgrade's named steps with `point`.
  void reopen(bool discover, std::function<void(std::string_view)> point = {}) {
    m_.reset();
    Deps deps = DefaultDeps();
    const std::string url = server_.URL("/manifest.json");
    deps.fetchManifest = [url](const std::string&) { return manifest::FetchFrom(url, ""); };
    if (!discover) deps.discover = nullptr;
    deps.testPoint = std::move(point);
    sink_->Clear();
    auto m = Manager::New(sink_, deps);
    ASSERT_TRUE(m) << m.error().message();
    m_ = *m;
    ASSERT_TRUE(sink_->WaitFor("manifest:refreshed"));
  }

  // The installed PostgreSQL 15's version id ("system-15.18"), "" when there is none.
  std::string installed15() {
    const std::vector<std::string> offered = m_->AvailableVersions(domain::kPostgreSQL).value();
    for (const std::string& v : offered) {
      if (v.starts_with("system-15.")) return v;
    }
    return "";
  }

  // A running PostgreSQL instance of `version` holding the fixture's data.
  domain::Instance make(const std::string& version) {
    auto created = m_->CreateInstance(
        {"shop " + version, domain::kPostgreSQL, version, kelvarion::testing::FreePort()});
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return {};
    domain::Instance in = settle(created->ID);
    EXPECT_TRUE(m_->StartInstance(in.ID)) << in.LastError;
    in = m_->GetInstance(in.ID).value();
    sql(in,
        "CREATE SEQUENCE s; SELECT setval('s', 41); "
        "CREATE TABLE t (v int PRIMARY KEY, w text); CREATE INDEX t_w ON t (w); "
        "INSERT INTO t SELECT g, 'row ' || g FROM generate_series(1, 500) g; "
        "CREATE VIEW big AS SELECT v FROM t WHERE v > 490");
    sql(in, "ALTER SYSTEM SET work_mem = '7MB'");  // never inside a transaction
    return in;
  }

  std::string sql(const domain::Instance& in, const std::string& statement) {
    // An installed engine's client is not in the engines folder: the mirror's 15 serves.
    domain::Instance through = in;
    if (engines::IsSystemVersion(in.Version)) through.Version = "15.1";
    return client(
        through, "psql",
        {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres", "-XAtqc", statement});
  }

  // Everything the fixture wrote is there, read from the server now running.
  void expectData(const domain::Instance& in) {
    EXPECT_EQ(sql(in, "SELECT count(*), sum(v) FROM t WHERE w LIKE 'row %'"), "500|125250\n");
    EXPECT_EQ(sql(in, "SELECT count(*) FROM big"), "10\n");
    EXPECT_EQ(sql(in, "SELECT nextval('s')"), "42\n");
    EXPECT_EQ(sql(in, "SELECT indexname FROM pg_indexes WHERE tablename = 't' ORDER BY 1"),
              "t_pkey\nt_w\n");
    EXPECT_EQ(sql(in, "SHOW work_mem"), "7MB\n");
  }

  // No folder of the upgrade is left beside the instance's own (the old data's removal runs
  // in the background for a moment).
  void expectNoLeftovers(const domain::Instance& in) {
    const std::string folder = paths::InstancePath(in.ID);
    for (int i = 0; i < 100; ++i) {
      bool clean = true;
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "data" && name != "config" && name != "logs" && name != "run") clean = false;
      }
      if (clean) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& entry : fs::directory_iterator(folder))
      ADD_FAILURE() << "left over: " << entry.path();
  }
};

TEST_F(UpgradeEngines, PgUpgradeAndLogicalRoutesKeepEveryRowSequenceAndSetting) {
  reopen(true);
  struct Case {
    std::string from, to, route;
  };
  std::vector<Case> cases{{"14.15", "15.1", "pg_dumpall of PostgreSQL 15"},
                          {"15.1", "17.0", "pg_dumpall of PostgreSQL 15"}};
  // The installed 15's pg_upgrade serves it, but no PostgreSQL 14 here has the pg_resetwal
  // it reads the old cluster with: the logical copy again, into the installation.
  if (const std::string system = installed15(); !system.empty())
    cases.push_back({"14.15", system, "pg_dumpall of PostgreSQL 15"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const domain::Instance in = make(c.from);
    auto check = m_->CheckUpgrade(in.ID, c.to);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_THAT(check->Route, HasSubstr(c.route));
    auto plan = m_->UpgradeInstance(in.ID, c.to);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_THAT(plan->Route, HasSubstr(c.route));
    const domain::Instance now = m_->GetInstance(in.ID).value();
    EXPECT_EQ(now.Version, c.to);
    EXPECT_EQ(now.Status, domain::kStatusRunning);
    EXPECT_THAT(sql(now, "SHOW server_version"),
                ::testing::StartsWith(engines::DisplayVersion(c.to)));
    expectData(now);
    auto snaps = m_->ListSnapshots(in.ID).value();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].Label, "before upgrade to " + engines::DisplayVersion(c.to));
    EXPECT_EQ(snaps[0].Version, c.from);
    EXPECT_TRUE(sink_->WaitFor("upgrade:complete"));
    expectNoLeftovers(now);
    if (&c == &cases.front()) {
      // The way back: the snapshot restores the old version with its data.
      ASSERT_TRUE(m_->RestoreSnapshot(in.ID, snaps[0].ID));
      const domain::Instance back = m_->GetInstance(in.ID).value();
      EXPECT_EQ(back.Version, c.from);
      EXPECT_EQ(back.Status, domain::kStatusRunning);
      EXPECT_THAT(sql(back, "SHOW server_version"), ::testing::StartsWith(c.from));
      expectData(back);
      expectNoLeftovers(back);
    }
    ASSERT_TRUE(m_->DeleteInstance(in.ID));
  }
}

TEST_F(UpgradeEngines, RefusalsChangeNothing) {
  // 16 → 17: no pg_upgrade of 17 nor pg_dumpall of 16 or newer here.
  domain::Instance in = make("16.4");
  auto refused = m_->UpgradeInstance(in.ID, "17.0");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("pg_upgrade of PostgreSQL 17"));
  EXPECT_THAT(refused.error().message(), HasSubstr("pg_dumpall of PostgreSQL 16"));
  // An older version points at the snapshots.
  auto older = m_->UpgradeInstance(in.ID, "15.1");
  ASSERT_FALSE(older);
  EXPECT_THAT(older.error().message(), HasSubstr("restore the snapshot"));
  EXPECT_EQ(m_->GetInstance(in.ID)->Version, "16.4");
  EXPECT_EQ(m_->GetInstance(in.ID)->Status, domain::kStatusRunning);
  EXPECT_TRUE(m_->ListSnapshots(in.ID)->empty());
  expectNoLeftovers(in);
  ASSERT_TRUE(m_->StopInstance(in.ID));

  // An extension the target lacks: the pre-flight stops it with the old data running on.
  in = make("14.15");
  const std::string script =
      paths::EnginePath("postgresql", "14.15") + "/share/postgresql/extension/kv_only--1.4.sql";
  std::ofstream(script) << "CREATE FUNCTION kv_one() RETURNS int LANGUAGE sql AS 'SELECT 1';\n";
  std::ofstream(paths::EnginePath("postgresql", "14.15") +
                "/share/postgresql/extension/kv_only.control")
      << "default_version = '1.4'\nrelocatable = true\n";
  sql(in, "CREATE EXTENSION kv_only");
  auto missing = m_->UpgradeInstance(in.ID, "15.1");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("lacks the extension kv_only"));
  in = m_->GetInstance(in.ID).value();
  EXPECT_EQ(in.Version, "14.15");
  EXPECT_EQ(in.Status, domain::kStatusRunning);
  expectData(in);
  expectNoLeftovers(in);
}

TEST_F(UpgradeEngines, ANewServerThatDoesNotStartIsRolledBack) {
  // Once swapped in, the new cluster gets a setting its server refuses.
  std::string dataDir;
  reopen(false, [&](std::string_view step) {
    if (step == "upgrade:stored")
      std::ofstream(dataDir + "/postgresql.auto.conf", std::ios::app) << "shared_buffers = 'x'\n";
  });
  const domain::Instance in = make("15.1");
  dataDir = in.DataDir;
  auto failed = m_->UpgradeInstance(in.ID, "17.0");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("did not start"));
  const domain::Instance now = m_->GetInstance(in.ID).value();
  EXPECT_EQ(now.Version, "15.1");
  EXPECT_EQ(now.Status, domain::kStatusRunning);
  expectData(now);
  expectNoLeftovers(now);
  EXPECT_THAT(m_->GetLogs(in.ID, 0).value(), HasSubstr("the upgrade failed"));
}

// MariaDB and Redis move by switching the engine folder. The mirror holds one version of each:
// it lists that build a second time as a newer version, and the installed MariaDB moves to
// the downloaded build of its own version.
class UpgradeSwitch : public UpgradeEngines {
 protected:
  void SetUp() override {
    mirror_.AddVersion(domain::kMariaDB, "10.11.19", "10.11.99");
    mirror_.AddVersion(domain::kRedis, "7.0.15", "7.0.99");
    UpgradeEngines::SetUp();
  }

  domain::Instance running(const std::string& engine, const std::string& version) {
    auto created =
        m_->CreateInstance({"keep " + version, engine, version, kelvarion::testing::FreePort()});
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return {};
    const domain::Instance in = settle(created->ID);
    EXPECT_TRUE(m_->StartInstance(in.ID)) << m_->GetInstance(in.ID)->LastError;
    return m_->GetInstance(in.ID).value();
  }

  std::string mariadb(const domain::Instance& in, const std::string& statement) {
    domain::Instance through = in;  // an installed server is asked with the mirror's client
    through.Version = "10.11.19";
    return client(through, "mariadb",
                  {"--protocol=tcp", "-h", "127.0.0.1", "-P", std::to_string(in.Port), "-u", "root",
                   "-N", "-B", "-e", statement});
  }

  std::string redis(const domain::Instance& in, std::vector<std::string> args) {
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(in.Port)});
    return client(in, "redis-cli", std::move(args));
  }

  // Upgrades `in` to `to` and checks what every upgrade leaves: the new version running, the
  // snapshot of the old one kept, nothing beside the instance's folders.
  void upgrade(const domain::Instance& in, const std::string& to) {
    auto plan = m_->UpgradeInstance(in.ID, to);
    ASSERT_TRUE(plan) << plan.error().message();
    const domain::Instance now = m_->GetInstance(in.ID).value();
    EXPECT_EQ(now.Version, to);
    EXPECT_EQ(now.Status, domain::kStatusRunning);
    auto snaps = m_->ListSnapshots(in.ID).value();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].Version, in.Version);
    expectNoLeftovers(now);
  }
};

TEST_F(UpgradeSwitch, MariaDBKeepsItsDataAndHasItsSystemTablesUpgraded) {
  reopen(true);
  std::vector<std::pair<std::string, std::string>> moves{{"10.11.19", "10.11.99"}};
  const std::vector<std::string> offered = m_->AvailableVersions(domain::kMariaDB).value();
  for (const std::string& v : offered) {
    if (engines::IsSystemVersion(v)) moves.emplace_back(v, "10.11.19");
  }
  for (const auto& [from, to] : moves) {
    SCOPED_TRACE(from + " -> " + to);
    const domain::Instance in = running(domain::kMariaDB, from);
    mariadb(in,
            "CREATE DATABASE shop; CREATE TABLE shop.t (v INT PRIMARY KEY, w VARCHAR(20), KEY "
            "(w)); INSERT INTO shop.t WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
            "FROM g WHERE n < 500) SELECT n, CONCAT('row ', n) FROM g");
    // As if the data came from an older server: the upgrade tool writes its mark anew once
    // it has brought the system tables up to the server's version.
    const std::string info = in.DataDir + "/mysql_upgrade_info";
    fs::remove(info);
    // Whatever the tool runs, another user of the machine never sees the password in a
    // process's arguments.
    ASSERT_FALSE(in.Password.empty());
    std::atomic<bool> upgrading{true};
    std::string seen;
    std::thread watch([&] {
      while (upgrading) {
        std::error_code ec;
        for (const auto& p : fs::directory_iterator("/proc", ec)) {
          auto args = base::ReadFile((p.path() / "cmdline").string());
          if (args && args->find(in.Password) != std::string::npos) seen = *args;
        }
      }
    });
    upgrade(in, to);
    upgrading = false;
    watch.join();
    EXPECT_EQ(seen, "");
    const domain::Instance now = m_->GetInstance(in.ID).value();
    EXPECT_EQ(mariadb(now, "SELECT COUNT(*), SUM(v) FROM shop.t WHERE w LIKE 'row %'"),
              "500\t125250\n");
    std::string written;
    std::getline(std::ifstream(info), written);
    EXPECT_THAT(written, ::testing::StartsWith("10.11.19"));
    ASSERT_TRUE(m_->DeleteInstance(in.ID));
  }
}

TEST_F(UpgradeSwitch, RedisKeepsItsKeys) {
  const domain::Instance in = running(domain::kRedis, "7.0.15");
  EXPECT_EQ(redis(in, {"MSET", "a", "1", "b", "two", "c", "3"}), "OK\n");
  EXPECT_EQ(redis(in, {"RPUSH", "l", "x", "y"}), "2\n");
  upgrade(in, "7.0.99");
  const domain::Instance now = m_->GetInstance(in.ID).value();
  EXPECT_EQ(redis(now, {"MGET", "a", "b", "c"}), "1\ntwo\n3\n");
  EXPECT_EQ(redis(now, {"LRANGE", "l", "0", "-1"}), "x\ny\n");
}

TEST_F(UpgradeSwitch, AFailingUpgradeToolPutsTheOldVersionBack) {
  const domain::Instance in = running(domain::kMariaDB, "10.11.19");
  mariadb(in, "CREATE DATABASE shop; CREATE TABLE shop.t (v INT); INSERT INTO shop.t VALUES (7)");
  ASSERT_TRUE(m_->CheckUpgrade(in.ID, "10.11.99"));  // fetches the new version's build
  const std::string tool = paths::EnginePath(domain::kMariaDB, "10.11.99") + "/bin/mariadb-upgrade";
  ASSERT_TRUE(fs::remove(tool));
  std::ofstream(tool) << "#!/bin/sh\necho 'Phase 1/8: table mysql.user is broken' >&2\nexit 3\n";
  fs::permissions(tool, fs::perms::owner_all);
  auto failed = m_->UpgradeInstance(in.ID, "10.11.99");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("table mysql.user is broken"));
  EXPECT_THAT(failed.error().message(), HasSubstr("is back on 10.11.19"));
  const domain::Instance now = m_->GetInstance(in.ID).value();
  EXPECT_EQ(now.Version, "10.11.19");
  EXPECT_EQ(now.Status, domain::kStatusRunning);
  EXPECT_EQ(mariadb(now, "SELECT v FROM shop.t"), "7\n");
  expectNoLeftovers(now);
}

}  // namespace
}  // namespace kelvarion::manager
