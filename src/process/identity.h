// Telling an instance's own database server from every other process.
//
// A recorded process id proves nothing: it can outlive its server and name another
// program by now, and another instance of the same engine version runs the very same
// executable. A process counts as an instance's server only when it is alive, runs an
// executable inside that instance's engine folder, and works in that instance's data
// folder (every engine's server makes its data folder its working folder). The candidates
// are the id in the engine's pid file and the id the manager recorded at launch.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kelvarion::process {

// What marks a process as one instance's server.
struct ServerMarks {
  std::string engineDir;  // its executable lies inside this folder
  std::string dataDir;    // its working folder is this folder
  std::string pidFile;    // where the engine records the server's id; empty: none
};

// The process id on the first line of a pid file; 0 when missing, empty or not a number.
[[nodiscard]] int ReadPidFile(const std::string& path);

// Whether `pid` is a live process running an executable inside marks.engineDir with
// marks.dataDir as its working folder.
[[nodiscard]] bool IsServer(int pid, const ServerMarks& marks);

// The instance's live server: the pid file's id when IsServer holds for it, else
// `recorded` when IsServer holds for it, else 0.
[[nodiscard]] int FindServer(const ServerMarks& marks, int recorded);

// Sends `sig` to `pid` only when it is the instance's server: a live process running an
// executable inside marks.engineDir whose working folder is marks.dataDir or whose id the
// pid file names. The process is pinned while it is examined, so an id reused meanwhile
// is never signalled. Returns whether the signal was sent.
bool SignalServer(int pid, const ServerMarks& marks, int sig);

// The TCP port the server `pid` listens on, for requests that must reach that server and
// no other: `expected` when it listens there, else the first port it listens on, else 0
// (none, or its sockets cannot be read). An instance's record may name a port its running
// server does not use (a record edited by an older version); whatever listens on the
// recorded port then is someone else's.
[[nodiscard]] int ServerPort(int pid, int expected);

// Waits until `pid` has ended (a zombie counts as ended) or `limit` has passed; returns
// whether it ended. Polls finely: a stopping server usually ends within milliseconds.
[[nodiscard]] bool WaitGone(int pid, std::chrono::milliseconds limit);

// The live processes that run an executable inside `engineDir` and work in `folder` (or
// below it) or name it (or a path below it) as an argument: engine tools still busy with an
// instance's folder, such as an initialisation cut short when this program was killed.
[[nodiscard]] std::vector<int> ProcessesOn(const std::string& engineDir, const std::string& folder);

}  // namespace kelvarion::process
