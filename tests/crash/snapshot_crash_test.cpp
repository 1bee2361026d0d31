// The program killed with SIGKILL at each step of saving, restoring and cloning snapshots of
// real PostgreSQL and Redis instances (a child process runs the manager and kills itself at
// the step its table names), then started again: every instance holds its old or its
// restored data, never neither; statuses tell what runs; no server runs that no row owns;
// no half snapshot is listed and nothing partial is left; a clone cut short is finished.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "engines/copy_tree.h"
#include "engines/installations.h"
#include "manager/engines_test_support.h"
#include "manager/snapshot_files.h"
#include "paths/paths.h"
#include "process/identity.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOfArray;
using testing::ManagerEngines;

// The parent's process id, from /proc/PID/stat (after the command's closing parenthesis).
// A process as a failure message shows it: its arguments, its working folder, its parent.
std::string describe(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string args = base::ReadFile(proc + "/cmdline").value_or("(gone)");
  std::replace(args.begin(), args.end(), '\0', ' ');
  std::error_code ec;
  const std::string cwd = fs::read_symlink(proc + "/cwd", ec).string();
  return "pid " + std::to_string(pid) + " [" + args + "] in " + cwd;
}

int parentOf(int pid) {
  const std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t at = stat.rfind(')');
  int ppid = 0;
  if (at != std::string::npos) std::sscanf(stat.c_str() + at + 1, " %*c %d", &ppid);
  return ppid;
}

struct Trial {
  const char* op;      // "save", "restore", "clone" (current data) or "clone-snapshot"
  const char* engine;  // "postgresql" (stopped for a copy) or "redis" (copied while it runs)
  const char* step;    // where the program dies
};
constexpr Trial kTrials[] = {
    {"save", "postgresql", "save:stopped"},
    {"save", "postgresql", "save:copied-stopped"},
    {"save", "postgresql", "save:copied"},
    {"save", "postgresql", "save:placed"},
    {"save", "postgresql", "save:flushing"},
    {"save", "redis", "save:copied"},
    {"save", "redis", "save:placed"},
    {"restore", "postgresql", "restore:copied"},
    {"restore", "postgresql", "restore:stopped"},
    {"restore", "postgresql", "restore:aside"},
    {"restore", "postgresql", "restore:swapped"},
    {"restore", "postgresql", "restore:flushing"},
    {"restore", "postgresql", "restore:synced"},
    {"restore", "redis", "restore:stopped"},
    {"restore", "redis", "restore:aside"},
    {"restore", "redis", "restore:swapped"},
    {"clone", "postgresql", "clone:stopped"},
    {"clone", "postgresql", "clone:copied-stopped"},
    {"clone", "postgresql", "clone:seeded"},
    {"clone-snapshot", "redis", "clone:seeded"},
};

class SnapshotCrash : public ManagerEngines {
 protected:
  // The rows every instance holds at the start of a trial, and those of its snapshot.
  static constexpr const char* kFull[] = {"1,2\n", "1\n2\n"};  // PostgreSQL, Redis
  static constexpr const char* kBase[] = {"1\n", "1\n\n"};

  static size_t kind(const domain::Instance& in) { return in.Engine == "redis" ? 1 : 0; }

  std::string rows(const domain::Instance& in) {
    const std::string port = std::to_string(in.Port);
    if (in.Engine == "redis") return client(in, "redis-cli", {"-p", port, "MGET", "v1", "v2"});
    return client(in, "psql",
                  {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-XAtqc",
                   "SELECT string_agg(v::text, ',' ORDER BY v) FROM t"});
  }
  void write(const domain::Instance& in, int v) {
    const std::string port = std::to_string(in.Port), value = std::to_string(v);
    if (in.Engine == "redis") {
      (void)client(in, "redis-cli", {"-p", port, "SET", "v" + value, value});
      return;
    }
    (void)client(in, "psql",
                 {"-h", "127.0.0.1", "-p", port, "-U", "postgres", "-XAtqc",
                  v == 1 ? "CREATE TABLE t (v int PRIMARY KEY); INSERT INTO t VALUES (1)"
                         : "INSERT INTO t VALUES (2)"});
  }
  domain::Instance byName(const std::string& name) {
    const std::vector<domain::Instance> list = m_->ListInstances().value();
    for (const domain::Instance& in : list)
      if (in.Name == name) return in;
    return {};
  }
  // Until no creation job or adopted server is still under way.
  void settleAll() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      bool busy = false;
      const std::vector<domain::Instance> list = m_->ListInstances().value();
      for (const domain::Instance& in : list)
        busy |= in.Status == "downloading" || in.Status == "starting" || in.Status == "stopping";
      if (!busy || std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Each instance's status and server as the manager and the adapter see them now.
  std::string rowsNow() {
    const Deps deps = DefaultDeps();
    std::string out;
    const std::vector<domain::Instance> list = m_->ListInstances().value();
    for (const domain::Instance& in : list) {
      out += fmt::format("{} {} pid {} (server {}); ", in.Name, in.Status, in.PID,
                         deps.adapters.at(in.Engine)->ServerPID(in));
    }
    return out;
  }

  // What start-up must have left: true statuses, no server without its row, no partial
  // files, every listed snapshot whole.
  void checkAfterRestart() {
    const Deps deps = DefaultDeps();
    std::set<int> owned;
    const std::vector<domain::Instance> list = m_->ListInstances().value();
    for (const domain::Instance& in : list) {
      SCOPED_TRACE(in.Name);
      const auto& runner = *deps.adapters.at(in.Engine);
      const int pid = runner.ServerPID(in);
      if (in.Status == "running") {
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(runner.IsRunning(in));
        owned.insert(pid);
      } else {
        EXPECT_EQ(in.Status, "stopped") << in.LastError;
        EXPECT_EQ(pid, 0);
      }
      for (const auto suffix : {snapfiles::kRestoring, snapfiles::kPrevious, snapfiles::kDiscard,
                                snapfiles::kSeeding, snapfiles::kUnsyncedSuffix}) {
        EXPECT_FALSE(fs::exists(in.DataDir + std::string(suffix))) << suffix;
      }
      EXPECT_FALSE(fs::exists(in.DataDir + ".previous.discard"));
      EXPECT_FALSE(fs::exists(paths::InstancePath(in.ID) + "/seed.json"));
      std::set<std::string> listed, present;
      const std::vector<domain::Snapshot> snaps = m_->ListSnapshots(in.ID).value();
      for (const domain::Snapshot& s : snaps) {
        listed.insert(s.ID);
        auto size = engines::MeasureTree(snapfiles::DataOf(*snapfiles::SnapshotDir(in.ID, s.ID)));
        ASSERT_TRUE(size) << size.error().message();
        EXPECT_EQ(size->bytes, s.SizeBytes) << "a listed snapshot is whole";
        EXPECT_FALSE(fs::exists(*snapfiles::SnapshotDir(in.ID, s.ID) + "/unsynced"))
            << "and flushed";
      }
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(paths::SnapshotsPath(in.ID), ec))
        present.insert(e.path().filename().string());
      EXPECT_EQ(present, listed);
    }
    // A server's own workers (PostgreSQL's background processes) are its children.
    for (const char* engine : {"postgresql", "redis"}) {
      const std::string version = mirror_.Versions(engine).front();
      for (const int pid : process::ProcessesOn(
               engines::DownloadFolder(engine, version).value_or(""), paths::InstancesRoot()))
        EXPECT_TRUE(owned.contains(pid) || owned.contains(parentOf(pid)))
            << "a server no row owns: " << describe(pid) << ", child of " << describe(parentOf(pid))
            << "; rows: " << rowsNow();
    }
  }

  // The child's run: killed at the step, as the table says.
  void runChild(const Trial& t, const domain::Instance& in, const std::string& snapshotID) {
    std::vector<std::string> args{server_.URL("/manifest.json"), t.op, in.ID};
    if (std::string(t.op) == "save") {
      args.push_back("crash");
    } else if (std::string(t.op) == "restore") {
      args.push_back(snapshotID);
    } else {
      args[1] = "clone";
      args.push_back("clone of " + in.Name);
      if (std::string(t.op) == "clone-snapshot") args.push_back(snapshotID);
    }
    process::Command cmd{SNAPSHOT_CHILD, args, process::Environ(), ""};
    cmd.Env.push_back(std::string("KELVARION_TEST_KILL_AT=") + t.step);
    const process::Output out = process::RunCapture(cmd);
    ASSERT_FALSE(out.Status) << "the step was never reached: " << out.Text;
    EXPECT_EQ(out.Status.error().message(), "signal: killed") << out.Text;
  }
};

TEST_F(SnapshotCrash, EveryStepCutShortLeavesOldOrRestoredData) {
  std::map<std::string, domain::Instance> instances;
  std::map<std::string, std::string> snapshots;
  for (const char* engine : {"postgresql", "redis"}) {
    auto made = m_->CreateInstance({engine, engine, "", kelvarion::testing::FreePort()});
    ASSERT_TRUE(made) << made.error().message();
    const domain::Instance in = settle(made->ID);
    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 30).value_or("");
    write(in, 1);
    auto snap = m_->SaveSnapshot(in.ID, "base");
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_EQ(rows(in), kBase[kind(in)]);
    instances[engine] = in;
    snapshots[engine] = snap->ID;
  }

  for (const Trial& t : kTrials) {
    SCOPED_TRACE(std::string(t.op) + " " + t.engine + " killed at " + t.step);
    const domain::Instance& in = instances[t.engine];
    // Every trial starts from the running instance with its full rows.
    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 30).value_or("");
    if (rows(in) != kFull[kind(in)]) write(in, 2);
    ASSERT_EQ(rows(in), kFull[kind(in)]);
    m_->Close();
    m_.reset();

    runChild(t, in, snapshots[t.engine]);
    open();
    settleAll();
    checkAfterRestart();

    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 30).value_or("");
    if (std::string(t.op) == "restore") {
      EXPECT_THAT(rows(in),
                  AnyOfArray({std::string(kFull[kind(in)]), std::string(kBase[kind(in)])}));
    } else {
      EXPECT_EQ(rows(in), kFull[kind(in)]) << "the instance's data is untouched";
    }
    if (std::string(t.op).starts_with("clone")) {
      const domain::Instance clone = byName("clone of " + in.Name);
      ASSERT_FALSE(clone.ID.empty()) << "the clone's row was made before the step";
      EXPECT_EQ(clone.Status, "stopped") << clone.LastError;
      ASSERT_TRUE(m_->StartInstance(clone.ID)) << m_->GetLogs(clone.ID, 30).value_or("");
      EXPECT_EQ(rows(clone), std::string(t.op) == "clone" ? kFull[kind(in)] : kBase[kind(in)]);
      ASSERT_TRUE(m_->DeleteInstance(clone.ID));
    }
  }
}

}  // namespace
}  // namespace kelvarion::manager
