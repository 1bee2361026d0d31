// Moving a PostgreSQL cluster's data to a newer major version, with the engine's own tools.
//
// Two routes: pg_upgrade of the target's major, which reads the old cluster's files and
// writes a new cluster beside them; or a logical copy, pg_dumpall of a major at least the
// source's from the old server replayed with psql into the new version's fresh cluster.
// Which one is chosen up front from the tool folders the caller offers (the builds and
// installations of the machine); with neither tool, the upgrade is refused before anything
// changes. The caller runs the servers; these routines run the tools and read and write
// the clusters' files. Every tool is a full path with its arguments as a list; nothing
// passes through a shell. Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::engines::postgres {

// The major number of a PostgreSQL version ("14.15", "system-15.18": 14, 15); 0 when the
// text has none.
[[nodiscard]] int MajorOf(std::string_view version);

// A folder of PostgreSQL programs the machine offers: a downloaded build's or an
// installation's bin folder, and the version id it belongs to.
struct ToolFolder {
  std::string Version;
  std::string BinDir;
};

// How the data goes from one version to the other.
struct UpgradeRoute {
  enum class Kind { kSwitch, kPgUpgrade, kLogical };
  Kind Route = Kind::kSwitch;
  std::string Tool;     // pg_upgrade or pg_dumpall; empty for a switch
  std::string ToolDir;  // the folder the tool was found in (its siblings serve it)
  std::string ToolVersion;
  std::string OldToolsDir{};  // pg_upgrade: the folder of the old major's pg_controldata
  // The route as the user reads it: "the engine folder is switched", "pg_upgrade of ...".
  [[nodiscard]] std::string Describe() const;
};

// The version a PostgreSQL program says it is ("15.18 (Debian 15.18-0+deb12u1)" of
// "pg_upgrade (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)"); "" when it cannot tell.
[[nodiscard]] std::string ProgramVersion(const std::string& exe);

// The route from `from` to `to` (a later version) given the folders offered: the same major
// switches the engine folder; else pg_upgrade of the target's major made for the target's very
// build, with the old major's pg_controldata and pg_resetwal at hand (the target's own folder
// first), else pg_dumpall of the newest major from the source's up
// to the target's. Fails with a sentence naming the missing tools when neither exists.
[[nodiscard]] base::Result<UpgradeRoute> ChooseRoute(const std::string& from, const std::string& to,
                                                     const std::vector<ToolFolder>& folders);

// The path of `tool` in `dir` when it is an executable file there, else "".
[[nodiscard]] std::string ExecutableIn(const std::string& dir, std::string_view tool);

// Makes `dest` (absent) a folder of links to the programs a cluster needs for pg_upgrade:
// `names` from `own` where it has them, else from `fallback` (the tool's folder). Fails
// naming a program found in neither.
[[nodiscard]] base::Status LinkProgramFolder(const std::string& dest, const std::string& own,
                                             const std::string& fallback,
                                             const std::vector<std::string>& names);
// The programs pg_upgrade looks for in the old and the new cluster's folders.
[[nodiscard]] const std::vector<std::string>& OldClusterPrograms();
[[nodiscard]] const std::vector<std::string>& NewClusterPrograms();

// Whether files in the folder `dir` can be cloned (shared extents), tried on two small files
// made and removed there.
[[nodiscard]] bool CanClone(const std::string& dir);

// One run of pg_upgrade between two stopped clusters (the new one freshly initialised).
struct PgUpgradeRun {
  std::string Tool;            // the pg_upgrade executable
  std::string OldBin, NewBin;  // the folders LinkProgramFolder made
  std::string OldData, NewData;
  std::string WorkDir;    // its working folder: its scripts and logs go there
  std::string SocketDir;  // where its servers' sockets go (a short path)
  int OldPort = 0, NewPort = 0;
  bool CheckOnly = false;
  bool Clone = false;  // --clone, else --copy
};
// Fails with the tool's own output in the message.
[[nodiscard]] base::Status RunPgUpgrade(const PgUpgradeRun& run);

// A server the caller runs: reached over its socket folder and port as "postgres".
struct ServerAt {
  std::string SocketDir;
  int Port = 0;
};

// Every extension installed in any database of the server (each name once, sorted), read
// with the psql at `psql`.
[[nodiscard]] base::Result<std::vector<std::string>> InstalledExtensions(const std::string& psql,
                                                                         const ServerAt& server);
// Those of `extensions` the build or installation whose server is in `binDir` lacks (no
// control file in its share folder).
[[nodiscard]] std::vector<std::string> MissingExtensions(
    const std::string& binDir, const std::vector<std::string>& extensions);

// pg_dumpall of the whole server into the file `dump` (absent; private to this user).
[[nodiscard]] base::Status DumpAll(const std::string& pgDumpAll, const ServerAt& server,
                                   const std::string& dump);
// Replays a dump into the server with psql, stopping at the first error.
[[nodiscard]] base::Status Replay(const std::string& psql, const ServerAt& server,
                                  const std::string& dump);

// The user's settings of the old cluster (ALTER SYSTEM's postgresql.auto.conf) that the
// target's server at `serverExe` does not know (dropped or renamed in its version).
[[nodiscard]] base::Result<std::vector<std::string>> UnknownSettings(const std::string& serverExe,
                                                                     const std::string& oldData);
// Writes the old cluster's user settings into the new cluster, leaving out `leaveOut`.
[[nodiscard]] base::Status CarrySettings(const std::string& oldData, const std::string& newData,
                                         const std::vector<std::string>& leaveOut);

}  // namespace kelvarion::engines::postgres
