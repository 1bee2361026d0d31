// upgrade [MIB [FROM TO]]: an instance moved to a newer PostgreSQL major by UpgradeInstance,
// against the same move done by hand with the engines' own tools, for a database of about
// MIB MiB (default 100) of table data, from FROM (default 15.1) to TO (default 17.0), both
// versions of the engine mirror.
//
// Timed: UpgradeInstance of the running instance (its snapshot, the tool's work, the swap
// and the start on the new version); then, on a second instance holding the same data, the
// hand's way: a new instance of TO created and started, and `pg_dumpall | psql` from the old
// server into it (the tools of FROM's build dump, TO's client replays), with the time of the
// copy alone beside it. Prints one line per figure. Runs as a user PostgreSQL accepts (not
// root), in a fresh data root under the temporary folder, removed at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench.h"
#include "engines/env.h"
#include "manager/manager.h"
#include "mirror_manager.h"
#include "paths/paths.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Ms;
using namespace kelvarion;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

// A running instance of `version`, made and started by the manager.
domain::Instance running(manager::Manager& m, const std::string& name, const std::string& version) {
  auto created = m.CreateInstance({name, "postgresql", version, 0, {}});
  if (!created) die("create", created.error());
  for (int i = 0; i < 2400 && m.GetInstance(created->ID)->Status == "downloading"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (auto st = m.StartInstance(created->ID); !st) die("start", st.error());
  return m.GetInstance(created->ID).value();
}

// A client tool of `version`'s build at the instance `in`, its password in the client's
// variable; `input` on standard input.
process::Command tool(const std::string& version, const std::string& name,
                      const domain::Instance& in, std::vector<std::string> args) {
  const std::string bin = paths::EnginePath("postgresql", version) + "/bin";
  args.insert(args.end(), {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres"});
  process::Command cmd = engines::Command(bin, bin + "/" + name, std::move(args));
  cmd.Env.push_back("PGPASSWORD=" + in.Password);
  return cmd;
}

std::string capture(process::Command cmd, const std::string& what, const std::string& input = "") {
  process::Output out = process::RunCapture(cmd, input);
  if (!out.Status) die(what + "\n" + out.Text, out.Status.error());
  return out.Text;
}

void fill(const std::string& version, const domain::Instance& in, double mib) {
  // About 400 bytes a row on disk; an index, a sequence and a view as a real schema has.
  const long rows = static_cast<long>(mib * 1024 * 1024 / 400);
  capture(tool(version, "psql", in,
               {"-XAtqc",
                fmt::format("CREATE TABLE big AS SELECT g, repeat(md5(g::text), 10) AS v FROM "
                            "generate_series(1, {}) g; ALTER TABLE big ADD PRIMARY KEY (g); "
                            "CREATE SEQUENCE s; SELECT setval('s', 41); "
                            "CREATE VIEW tail AS SELECT g FROM big WHERE g > {}; CHECKPOINT",
                            rows, rows - 10)}),
          "fill");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() == 0) {
    std::fprintf(stderr, "run as a user PostgreSQL accepts, not as root\n");
    return 1;
  }
  const double mib = argc > 1 ? std::atof(argv[1]) : 100;
  const std::string from = argc > 2 ? argv[2] : "15.1", to = argc > 3 ? argv[3] : "17.0";
  const std::string root =
      fs::temp_directory_path() / ("kelvarion-bench-upgrade-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("KELVARION_DATA_DIR", (fs::path(root) / "data").c_str(), 1);
  testing::EngineMirror mirror;
  if (!mirror.Present()) die("engine mirror", base::Error("missing; run scripts/engine-mirror"));
  auto m = bench::ManagerOnMirror(mirror.root().string(), (fs::path(root) / "config").string());
  if (!m) die("manager", m.error());
  manager::Manager& mgr = **m;

  const domain::Instance a = running(mgr, "upgraded", from);
  const domain::Instance b = running(mgr, "by-hand", from);
  // The target's build is fetched before anything is timed.
  const domain::Instance warm = running(mgr, "warm", to);
  (void)mgr.DeleteInstance(warm.ID);
  fill(from, a, mib);
  fill(from, b, mib);
  std::printf("%s -> %s, database of %s", from.c_str(), to.c_str(),
              capture(tool(from, "psql", a,
                           {"-XAtqc", "SELECT pg_size_pretty(pg_database_size('postgres'))"}),
                      "size")
                  .c_str());

  auto t0 = Clock::now();
  auto plan = mgr.UpgradeInstance(a.ID, to);
  if (!plan) die("upgrade", plan.error());
  const double upgrade = Ms(Clock::now() - t0);
  mgr.FinishDiskWork();
  std::printf("UpgradeInstance (%s): %.0f ms\n", plan->Route.c_str(), upgrade);

  t0 = Clock::now();
  const domain::Instance target = running(mgr, "by-hand-new", to);
  const auto t1 = Clock::now();
  // The roles keep the new instance's passwords, so that psql's connections to each database
  // of the dump sign in; psql goes on past the lines making roles the new cluster has, as a
  // replay by hand does.
  const std::string dump =
      capture(tool(from, "pg_dumpall", b, {"--no-role-passwords"}), "pg_dumpall");
  capture(tool(to, "psql", target, {"-Xq", "-d", "postgres"}), "psql", dump);
  if (auto st = mgr.StopInstance(b.ID); !st) die("stop", st.error());
  const auto t2 = Clock::now();
  std::printf(
      "by hand: new instance created and started %.0f ms, pg_dumpall | psql %.0f ms, "
      "together %.0f ms\n",
      Ms(t1 - t0), Ms(t2 - t1), Ms(t2 - t0));
  std::printf("ratio: UpgradeInstance / by hand %.2f\n", upgrade / Ms(t2 - t0));
  for (const std::string& id : {a.ID, b.ID, target.ID}) (void)mgr.DeleteInstance(id);
  (*m)->Close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
