// The program killed with SIGKILL at each step of a PostgreSQL upgrade (15.1 → 17.0, the
// logical route, whose servers run on private ports), then started again: the instance is on
// its old version with its data or on the new one with all of it, never neither; its status
// tells what runs; no server of either version runs that no row owns; nothing of the upgrade
// is left beside the data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "engines/installations.h"
#include "manager/engines_test_support.h"
#include "manager/upgrade_work.h"
#include "paths/paths.h"
#include "process/identity.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using testing::ManagerEngines;

constexpr const char* kFrom = "15.1";
constexpr const char* kTo = "17.0";
constexpr const char* kSteps[] = {
    "upgrade:snapshot", "upgrade:stopped", "upgrade:dumped", "upgrade:converted", "upgrade:built",
    "upgrade:aside",    "upgrade:swapped", "upgrade:stored", "upgrade:started",
};

// The parent's process id, from /proc/PID/stat (after the command's closing parenthesis).
int parentOf(int pid) {
  const std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t at = stat.rfind(')');
  int ppid = 0;
  if (at != std::string::npos) std::sscanf(stat.c_str() + at + 1, " %*c %d", &ppid);
  return ppid;
}

class UpgradeCrash : public ManagerEngines {
 protected:
  std::string rows(const domain::Instance& in) {
    return client(in, "psql",
                  {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres", "-XAtqc",
                   "SELECT string_agg(v::text, ',' ORDER BY v) || ' ' || nextval('s') FROM t"});
  }

  // True statuses, no server without its row, nothing of the upgrade left.
  void checkAfterRestart(const domain::Instance& in) {
    const Deps deps = DefaultDeps();
    const auto& runner = *deps.adapters.at(in.Engine);
    const int pid = runner.ServerPID(in);
    std::set<int> owned;
    if (in.Status == domain::kStatusRunning) {
      EXPECT_GT(pid, 0);
      owned.insert(pid);
    } else {
      EXPECT_EQ(in.Status, domain::kStatusStopped) << in.LastError;
      EXPECT_EQ(pid, 0);
    }
    for (const std::string& leftover :
         {in.DataDir + std::string(kUpgradeSide), in.DataDir + std::string(kBeforeUpgrade),
          in.DataDir + ".discard", paths::InstancePath(in.ID) + "/" + std::string(kUpgradeMark),
          paths::InstancePath(in.ID) + "/" + std::string(kUpgradeFolder)}) {
      EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
    for (const char* version : {kFrom, kTo}) {
      for (const int p :
           process::ProcessesOn(engines::DownloadFolder(domain::kPostgreSQL, version).value_or(""),
                                paths::InstancesRoot()))
        EXPECT_TRUE(owned.contains(p) || owned.contains(parentOf(p)))
            << "a server no row owns: pid " << p << " of " << version;
    }
  }
};

TEST_F(UpgradeCrash, EveryStepCutShortLeavesTheOldVersionOrTheNewOneComplete) {
  auto made =
      m_->CreateInstance({"upgraded", domain::kPostgreSQL, kFrom, kelvarion::testing::FreePort()});
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = settle(made->ID).ID;
  ASSERT_TRUE(m_->StartInstance(id));
  (void)client(m_->GetInstance(id).value(), "psql",
               {"-h", "127.0.0.1", "-p", std::to_string(made->Port), "-U", "postgres", "-XAtqc",
                "CREATE TABLE t (v int PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3); "
                "CREATE SEQUENCE s START 7"});
  ASSERT_EQ(rows(m_->GetInstance(id).value()), "1,2,3 7\n");

  int reachedNew = 0;
  for (const char* step : kSteps) {
    SCOPED_TRACE(std::string("killed at ") + step);
    // Every trial starts from the old version, running, with its rows.
    domain::Instance in = m_->GetInstance(id).value();
    if (in.Version != kFrom) {
      const std::vector<domain::Snapshot> snaps = m_->ListSnapshots(id).value();
      auto back = std::find_if(snaps.begin(), snaps.end(),
                               [](const domain::Snapshot& s) { return s.Version == kFrom; });
      ASSERT_NE(back, snaps.end());
      ASSERT_TRUE(m_->RestoreSnapshot(id, back->ID));
    }
    ASSERT_TRUE(m_->StartInstance(id));
    in = m_->GetInstance(id).value();
    ASSERT_EQ(in.Version, kFrom);
    const std::string before = rows(in);  // the sequence moves on with each look
    m_->Close();
    m_.reset();

    process::Command cmd{SNAPSHOT_CHILD,
                         {server_.URL("/manifest.json"), "upgrade", id, kTo},
                         process::Environ(),
                         ""};
    cmd.Env.push_back(std::string("KELVARION_TEST_KILL_AT=") + step);
    const process::Output out = process::RunCapture(cmd);
    ASSERT_FALSE(out.Status) << "the step was never reached: " << out.Text;
    EXPECT_EQ(out.Status.error().message(), "signal: killed") << out.Text;

    open();
    in = m_->GetInstance(id).value();
    checkAfterRestart(in);
    EXPECT_THAT(in.Version, ::testing::AnyOf(kFrom, kTo));
    if (in.Version == kTo) ++reachedNew;
    ASSERT_TRUE(m_->StartInstance(id)) << m_->GetLogs(id, 30).value_or("");
    in = m_->GetInstance(id).value();
    // The rows, and the sequence further on (never back).
    const std::string after = rows(in);
    ASSERT_EQ(after.substr(0, 6), "1,2,3 ") << after;
    EXPECT_GT(std::stoi(after.substr(6)), std::stoi(before.substr(6)));
  }
  EXPECT_GT(reachedNew, 0) << "a step after the commit keeps the new version";
}

}  // namespace
}  // namespace kelvarion::manager
