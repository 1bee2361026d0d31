// The PostgreSQL part of an upgrade: the route (a switch within a major, pg_upgrade, or a
// logical copy), the pre-flight (settings the target does not know, extensions it lacks,
// pg_upgrade --check) and the new cluster built beside the old one. The servers the tools
// need run on private ports with their configuration in the upgrade's work folder, so that
// no client reaches the data while it moves.
#include <filesystem>

#include "base/files.h"
#include "engines/copy_tree.h"
#include "engines/postgres/postgres.h"
#include "engines/postgres/upgrade.h"
#include "engines/support.h"
#include "manager/upgrade_work.h"
#include "paths/paths.h"
#include "ports/ports.h"

namespace kelvarion::manager {

using base::Fail;
namespace pg = engines::postgres;

namespace {

// The last lines of a work server's log, for an error that says why it did not answer.
std::string logTail(const domain::Instance& server) {
  auto text = base::ReadFile(paths::Join({server.LogDir, "server.log"}));
  if (!text) return "";
  // Only the last 2000 bytes are kept. A 5000-byte log yields substr(3000); a 1500-byte log comes
  // back whole. An unreadable log gives an empty tail rather than an error, so the caller's
  // message still goes out.
  const size_t keep = 2000;
  return text->size() > keep ? text->substr(text->size() - keep) : *text;
}

}  // namespace

// Starts from a copy of the stored instance so the engine and other fields carry over, then moves
// the config, logs and run folders under <work folder>/<role>. This keeps a work server's files
// apart from the instance's own. PID 0 and the stopped status mark it as not yet launched.
domain::Instance Manager::workInstance(const upgradeWork& work, const std::string& version,
                                       const std::string& dataDir, const std::string& role,
                                       int port) const {
  domain::Instance server = work.in;
  server.Version = version;
  server.DataDir = dataDir;
  const std::string base = paths::Join({work.folder, role});
  server.ConfigDir = paths::Join({base, "config"});
  server.LogDir = paths::Join({base, "logs"});
  server.RunDir = paths::Join({base, "run"});
  server.Port = port;
  server.PID = 0;
  server.Status = domain::kStatusStopped;
  return server;
}

base::Result<domain::Instance> Manager::startWorkServer(upgradeWork& work,
                                                        const std::string& version,
                                                        const std::string& dataDir,
                                                        const std::string& role) {
  int port = 0;
  {
    // The search runs under portsMu_, alongside every other holder of that lock. It starts 100
    // above the instance's port, so 5432 searches from 5532 up.
    base::MutexLock booking(portsMu_);
    port = ports::FindNextAvailableWithExclusions(work.in.Port + 100, bookedPorts(""));
  }
  // A result of zero or less means no port was found; nothing has been launched yet.
  if (port <= 0) return Fail("no free port for the upgrade's own server");
  domain::Instance server = workInstance(work, version, dataDir, role, port);
  auto launched = work.runner->Start(server);
  if (!launched) return Fail(base::Wrap(launched.error(), "start PostgreSQL " + version));
  // The PID is recorded before the health wait, so both the server handed to Stop and the one
  // returned name the launched process.
  server.PID = launched->PID;
  // A server that never answers is stopped and its log tail is put in the error. The Stop result
  // is dropped so that the answer failure is the one reported.
  if (!waitForHealth(server, *work.runner)) {
    (void)work.runner->Stop(server);
    return Fail(fmt::format("PostgreSQL {} did not answer:\n{}", engines::DisplayVersion(version),
                            logTail(server)));
  }
  return server;
}

base::Result<engines::postgres::UpgradeRoute> Manager::postgresRoute(const upgradeWork& work) {
  // Every version here whose programs are on the disk may lend its tools.
  std::vector<pg::ToolFolder> folders;
  // Every offered version whose BinFolder lookup succeeds joins the list; versions without
  // programs are skipped. A failure to list versions leaves the list empty instead of failing the
  // route choice.
  if (auto offered = AvailableVersions(work.in.Engine)) {
    for (const std::string& v : *offered) {
      if (auto bin = supply_->BinFolder(work.in.Engine, v)) folders.push_back({v, *bin});
    }
  }
  return pg::ChooseRoute(work.in.Version, work.to, folders);
}

base::Status Manager::buildPostgres(upgradeWork& work) {
  const domain::Instance& in = work.in;
  const engines::engineRunner& runner = *work.runner;
  auto oldBin = supply_->BinFolder(in.Engine, in.Version);
  if (!oldBin) return Fail(oldBin.error());
  auto newBin = supply_->BinFolder(in.Engine, work.to);
  if (!newBin) return Fail(newBin.error());
  auto route = postgresRoute(work);
  if (!route) return Fail(route.error());
  // The route description goes into the plan before any later check can fail, so a failed
  // pre-flight still reports it.
  work.plan.Route = route->Describe();
  // When the route names a tool, that tool must be known for its own version before anything
  // starts.
  if (!route->Tool.empty()) {
    if (auto inside = supply_->Known()->Executable(in.Engine, route->ToolVersion, route->Tool);
        !inside)
      return Fail(inside.error());
  }

  const std::string newServer = pg::ExecutableIn(*newBin, "postgres");
  // Settings in the old data that the new server does not know become findings, not errors. The
  // same list is handed to CarrySettings at the end.
  auto unknown = pg::UnknownSettings(newServer, in.DataDir);
  if (!unknown) return Fail(unknown.error());
  for (const std::string& key : *unknown) {
    work.plan.Findings.push_back(
        fmt::format("the setting {} is not known to PostgreSQL {}: it is left out", key,
                    engines::DisplayVersion(work.to)));
  }
  // A switch within a major only copies the data folder to the side folder: no server, no
  // extension check. A check-only run returns before the copy.
  if (route->Route == pg::UpgradeRoute::Kind::kSwitch) {
    if (work.checkOnly) return base::Ok();
    work.report("copying", 0, 0, "Copying data...");
    auto copied = engines::CopyTree(in.DataDir, work.side, [&](int64_t done, int64_t total) {
      work.report("copying", done, total, "Copying data...");
    });
    if (!copied) return Fail(base::Wrap(copied.error(), "copy data"));
    return base::Ok();
  }

  // The old server answers the extension question (and gives the dump): the instance's own
  // when a check finds it running, else one on a private port.
  std::string psql = pg::ExecutableIn(*oldBin, "psql");
  // When a bin folder has no psql, the route's tool folder lends one; both clients are required.
  if (psql.empty()) psql = pg::ExecutableIn(route->ToolDir, "psql");
  std::string newPsql = pg::ExecutableIn(*newBin, "psql");
  if (newPsql.empty()) newPsql = pg::ExecutableIn(route->ToolDir, "psql");
  if (psql.empty() || newPsql.empty()) return Fail("no psql to reach the servers with");
  // Only a check-only run whose instance has a live server uses that server. Every other run
  // starts the old data on a private port and points `old` at it.
  const bool liveCheck = work.checkOnly && runner.ServerPID(in) > 0;
  std::optional<domain::Instance> oldServer;
  pg::ServerAt old{pg::SocketDir(in), in.Port};
  if (!liveCheck) {
    work.report("checking", 0, 0, "Checking the data...");
    auto started = startWorkServer(work, in.Version, in.DataDir, "old");
    if (!started) return Fail(started.error());
    oldServer = *started;
    old = {pg::SocketDir(*oldServer), oldServer->Port};
  }
  // stopOld stops only a server this method started, and resets it so a second call returns Ok.
  // Each exit from here until the old server is stopped calls it.
  const auto stopOld = [&]() -> base::Status {
    if (!oldServer) return base::Ok();
    auto st = runner.Stop(*oldServer);
    oldServer.reset();
    return st;
  };
  auto extensions = pg::InstalledExtensions(psql, old);
  if (!extensions) {
    (void)stopOld();
    return Fail(extensions.error());
  }
  // Two missing names, such as a and b, give "lacks the extensions a, b"; a single name gives
  // "extension".
  if (auto missing = pg::MissingExtensions(*newBin, *extensions); !missing.empty()) {
    (void)stopOld();
    return Fail(fmt::format("PostgreSQL {} lacks the extension{} {} that the data uses",
                            engines::DisplayVersion(work.to), missing.size() > 1 ? "s" : "",
                            fmt::join(missing, ", ")));
  }
  const std::string dump = paths::Join({work.folder, "dump.sql"});
  // The dump is taken while the old server still runs, and only for a real logical run. It lands
  // in the work folder and is replayed into the new cluster later.
  if (route->Route == pg::UpgradeRoute::Kind::kLogical && !work.checkOnly) {
    work.report("dumping", 1, 3, "Dumping the data with pg_dumpall...");
    if (auto dumped = pg::DumpAll(route->Tool, old, dump); !dumped) {
      (void)stopOld();
      return dumped;
    }
    testPoint("upgrade:dumped");
  }
  // The old server goes down before the new cluster is made, because pg_upgrade needs the old
  // cluster stopped.
  if (auto st = stopOld(); !st) return Fail(base::Wrap(st.error(), "stop the old server"));
  if (route->Route == pg::UpgradeRoute::Kind::kLogical && work.checkOnly) return base::Ok();
  // With the instance running, pg_upgrade --check is not run; a finding says so instead.
  if (liveCheck) {
    work.plan.Findings.push_back("pg_upgrade --check runs when the instance is stopped");
    return base::Ok();
  }

  work.report("initialising", 0, 0, "Making the new cluster...");
  int newPort = 0;
  {
    base::MutexLock booking(portsMu_);
    // The new cluster's port is searched from 200 above the instance's port, under the same lock.
    newPort = ports::FindNextAvailableWithExclusions(in.Port + 200, bookedPorts(""));
  }
  // The new cluster gets the target version, the side folder as its data, and its files under
  // <work>/new.
  const domain::Instance fresh = workInstance(work, work.to, work.side, "new", newPort);
  if (auto made = runner.Initialize(fresh); !made)
    return Fail(base::Wrap(made.error(), "initialise the new cluster"));

  if (route->Route == pg::UpgradeRoute::Kind::kPgUpgrade) {
    // Each link folder gathers programs from a cluster's bin folder and the route's tool folders,
    // giving pg_upgrade one program folder per cluster.
    const std::string oldLinks = paths::Join({work.folder, "old-bin"});
    const std::string newLinks = paths::Join({work.folder, "new-bin"});
    if (auto st =
            pg::LinkProgramFolder(oldLinks, *oldBin, route->OldToolsDir, pg::OldClusterPrograms());
        !st)
      return st;
    if (auto st =
            pg::LinkProgramFolder(newLinks, *newBin, route->ToolDir, pg::NewClusterPrograms());
        !st)
      return st;
    // CheckOnly starts true, so the same run goes once as --check and, unless this is only a
    // check, again with CheckOnly cleared. Clone depends on whether the instance path supports
    // cloning, and the progress message shows --clone or --copy.
    pg::PgUpgradeRun run{route->Tool,
                         oldLinks,
                         newLinks,
                         in.DataDir,
                         work.side,
                         work.folder,
                         pg::SocketDir(fresh),
                         newPort + 1,
                         newPort,
                         true,
                         pg::CanClone(paths::InstancePath(in.ID))};
    work.report("checking", 0, 0, "Running pg_upgrade --check...");
    if (auto checked = pg::RunPgUpgrade(run); !checked) return checked;
    if (work.checkOnly) return base::Ok();
    run.CheckOnly = false;
    work.report("upgrading", 2, 3,
                fmt::format("Running pg_upgrade ({})...", run.Clone ? "--clone" : "--copy"));
    if (auto upgraded = pg::RunPgUpgrade(run); !upgraded) return upgraded;
  } else {
    // Logical route: the new cluster runs on a private port, the dump is replayed, and the server
    // is stopped whatever the replay's outcome. A replay error wins over a stop error.
    auto server = startWorkServer(work, work.to, work.side, "new");
    if (!server) return Fail(server.error());
    work.report("restoring", 2, 3, "Replaying the dump into the new cluster...");
    auto replayed = pg::Replay(newPsql, {pg::SocketDir(*server), server->Port}, dump);
    auto stopped = runner.Stop(*server);
    if (!replayed) return replayed;
    if (!stopped) return Fail(base::Wrap(stopped.error(), "stop the new server"));
  }
  testPoint("upgrade:converted");
  // Settings are carried from the old data folder to the side folder, with the unknown ones left
  // out as the findings said.
  return pg::CarrySettings(in.DataDir, work.side, *unknown);
}

}  // namespace kelvarion::manager
