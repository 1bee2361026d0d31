// `kelvarion run ENGINE[@VERSION]… [--memory] [--as USER] -- COMMAND ARGS…`: throwaway
// instances for the length of one command (a test suite, a CI job).
//
// Two processes share the work. The run (the process the user started) runs COMMAND in
// its own terminal with the instances' variables, passes on the signals other programs
// send it, and exits with COMMAND's status. A keeper, forked first, owns the instances: it
// makes them in a run folder of their own (runs.h) from the engines' templates, starts
// them, hands their variables over, and removes them all once the run lets go of it —
// COMMAND ended, the run was interrupted, or the run is gone (killed: its end of the pipe
// between them closes). A keeper killed as well leaves a leftover, which the next start of
// a Kelvarion command removes.
//
// The keeper sits in a process group of its own: a Ctrl+C in the terminal reaches the run
// and COMMAND (which decides what it means), never the keeper.
#pragma once

#include <optional>

#include "cli/commands.h"
#include "cli/run_as.h"

namespace kelvarion::cli {

// The exit status of the run: COMMAND's (128 + N for signal N), 1 when the instances could
// not be set up, 2 for a usage error, 126/127 when COMMAND cannot be started.
[[nodiscard]] int CmdRun(const Options& o);

// The keeper's side, in the forked process: sends the run one line on `reportFd`, either
// {"env": {NAME: value…}, "path": [folders…]} or {"error": message}, then waits until
// `lifeFd` reports its end (or a SIGTERM, SIGINT or SIGHUP comes, which the caller has
// blocked), removes the instances and ends the process.
[[noreturn]] void RunKeeper(const Options& o, const std::optional<Account>& account, int reportFd,
                            int lifeFd, int runPid);

}  // namespace kelvarion::cli
