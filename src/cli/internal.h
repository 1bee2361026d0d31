// The commands' implementations, shared between the files of this package.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/session.h"

namespace kelvarion::cli {

int CmdList(Session& s, const Options& o);
int CmdNew(Session& s, const Options& o);
int CmdLifecycle(Session& s, const Options& o, const std::string& action);  // start, stop, restart
int CmdAll(Session& s, const std::string& method);                          // StartAll, StopAll
int CmdRemove(Session& s, const Options& o);
int CmdEdit(Session& s, const Options& o, const std::string& action);  // rename, set
int CmdInfo(Session& s, const Options& o);
int CmdURL(Session& s, const Options& o);
int CmdEnv(Session& s, const Options& o);
int CmdSQL(Session& s, const Options& o);
int CmdLogs(Session& s, const Options& o);
int CmdVersions(Session& s, const Options& o);
int CmdUp(Session& s, const Options& o);
int CmdDown(Session& s, const Options& o);
int CmdPasswd(Session& s, const Options& o);
int CmdConfig(Session& s, const Options& o);
int CmdExt(Session& s, const Options& o);
int CmdLogLimit(Session& s, const Options& o);

// The password in the first line of the file `path` ("-": standard input, not echoed on a
// terminal). Only a regular file of at most 4 KiB is read.
[[nodiscard]] base::Result<std::string> ReadPasswordFile(const std::string& path);

// The engines the program knows, in the page's order.
inline const std::vector<std::string> kEngines = {"postgresql", "mysql", "mariadb", "redis"};

// Creates an instance from a creation request and waits for its creation job (download,
// initialisation), showing progress on stderr. The instance as stored afterwards. The new
// instance's id goes to `createdID` as soon as it exists (also when its job fails later).
[[nodiscard]] base::Result<domain::Json> CreateAndWait(Session& s, const domain::Json& request,
                                                       std::string* createdID = nullptr);
// As CreateAndWait, for any method that answers with a new instance whose creation job runs
// on (CloneInstance, ImportSnapshot).
[[nodiscard]] base::Result<domain::Json> CallAndWait(Session& s, const std::string& method,
                                                     const domain::Json& args,
                                                     std::string* createdID = nullptr);
// Checks a version against the engine's list: one listed, or a series of them ("16");
// "" and "latest" always pass.
[[nodiscard]] base::Status CheckVersion(Session& s, const std::string& engine,
                                        const std::string& version);
// Fails with `an instance named "N" already exists` when an instance other than `exceptID`
// has the name (case aside): a name given on the command line means that one instance.
[[nodiscard]] base::Status CheckNameFree(Session& s, const std::string& name,
                                         const std::string& exceptID = "");
// Prints JSON, two spaces indented (bytes that are not UTF-8 replaced).
void PrintJson(const domain::Json& j);
// Prints instances as a table (name, engine, version, port, status, URI).
[[nodiscard]] base::Status PrintTable(Session& s, const std::vector<domain::Json>& list);
// The connection details of an instance, as the table gives them.
[[nodiscard]] base::Result<domain::ConnectionDetails> Details(Session& s, const domain::Json& in);
// The env lines of one instance in `format`.
[[nodiscard]] base::Result<std::string> EnvText(Session& s, const domain::Json& in,
                                                const std::string& format);

}  // namespace kelvarion::cli
