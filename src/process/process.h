// Child processes: the engines' tools and servers, the few desktop helpers the program
// starts (the opener, a terminal) and a downloaded installer.
//
// Every child is started by the full path of its executable (never searched along PATH,
// never through a shell) in a new session, so that Ctrl+C in the terminal that started the
// program never reaches a database server. Standard input is /dev/null unless a text is
// fed to it; descriptors of this process other than the three standard streams are not
// passed on. (StartAttached alone is the exception: the user's own command, in our
// terminal.) The child's environment is exactly Command::Env after de-duplication: a later
// entry replaces an earlier one of the same name (names compared exactly).
//
// No child is ever left a zombie: Run and RunCapture wait for theirs, and Launch hands
// each child to a background thread that waits for it to end (WaitLaunched only looks at
// what that thread saw). This is the one place where the program starts and reaps
// children and searches PATH.
//
// All functions may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace kelvarion::process {

// A program to run, not yet started.
struct Command {
  std::string Path;               // full path of the executable
  std::vector<std::string> Args;  // the arguments after the program's name, in order
  std::vector<std::string> Env;   // the whole environment, "NAME=value" each
  std::string Dir;                // working folder; empty: this process's
};

// The combined output of a finished program and how it ended.
struct Output {
  std::string Text;     // standard output and standard error, in the order written
  base::Status Status;  // the start failure, or "exit status N" for a non-zero exit
};

// Runs the program and waits for it; its output is discarded. Fails when the program
// cannot be started ("exec <path>: <reason>", at once, never a hang; the error wraps the
// bare reason), or with "exit status N" / "signal: <name>" when it ends otherwise than
// with exit code 0.
[[nodiscard]] base::Status Run(const Command& cmd);

// Runs the program, feeding `input` to its standard input (nothing: /dev/null), and
// gathers everything it writes to standard output and error into one text.
[[nodiscard]] Output RunCapture(const Command& cmd, std::string_view input = {});

// Starts the program in the background with standard output and error appended to
// `outputFd` (negative: /dev/null) and returns its process id at once. The caller keeps
// and closes its own `outputFd`; the child has its own copy. A background thread waits
// for the child to end.
[[nodiscard]] base::Result<int> Launch(const Command& cmd, int outputFd = -1);

// Starts the program in this process's session and process group with this process's
// standard streams and every descriptor not marked close-on-exec: a command the user asked
// to run through us (`kelvarion run … -- COMMAND`), which the terminal's Ctrl+C reaches as
// it reaches us. Default signal handling and an empty signal mask, whatever this process
// has set up. The caller reaps it with ReapAttached; no background thread does.
[[nodiscard]] base::Result<int> StartAttached(const Command& cmd);

// The exit code of a child started by StartAttached once it has ended, as a shell reports
// it: N for exit(N), 128 + S for signal S. With `block` false, nullopt while it runs.
[[nodiscard]] std::optional<int> ReapAttached(int pid, bool block);

// How a child started by Launch ended, once it has ended and been reaped: no error for
// exit code 0, else "exit status N" or "signal: <name>". Empty while it runs and for any
// process Launch did not start. The ends of the last 256 such children are kept.
[[nodiscard]] std::optional<base::Status> EndOfLaunched(int pid);

// Waits up to `limit` for a child started by Launch to end: how it ended (as EndOfLaunched
// tells), or nullopt when it still runs after `limit` (its background waiter reaps it
// later, as always).
[[nodiscard]] std::optional<base::Status> WaitLaunched(int pid, std::chrono::milliseconds limit);

// Opens (creating with mode 0644) a file for appending, as a server's log.
// Fails with "open <path>: <reason>".
[[nodiscard]] base::Result<base::Fd> OpenAppend(const std::string& path);

// Ends the process `pid` with SIGKILL, but only when /proc/<pid>/exe shows that it runs an
// executable inside `dir` (an engine folder): a recorded process id may by now belong to
// another program, which is left alone. Also works when the executable file was deleted.
// Returns whether the signal was sent.
bool KillIfInside(int pid, const std::string& dir);

// Ends with SIGKILL each child of this process that names `folder`, or a path below it, in
// its arguments, together with its process group (a child started here leads a session of
// its own, which its own helpers share): engine tools still busy with a folder whose work
// was called off. A process that is not this one's child is never signalled, also when it
// took the id of a child that ended meanwhile. Returns how many children were signalled.
int KillChildrenNaming(const std::string& folder);

// Whether a process with this id exists and has not yet ended (a zombie counts as ended).
[[nodiscard]] bool Alive(int pid);

// The full path of the executable `name` along this process's PATH (a name holding "/" is
// taken as it is). Only absolute PATH elements are searched. Fails with
// "exec: \"<name>\": executable file not found in $PATH".
[[nodiscard]] base::Result<std::string> LookPath(std::string_view name);

// This process's environment, "NAME=value" each, in order.
[[nodiscard]] std::vector<std::string> Environ();

// The environment with only the last entry of each name kept, at that entry's place.
[[nodiscard]] std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

}  // namespace kelvarion::process
