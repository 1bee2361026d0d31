// The routines all four adapters share: finding a server in an engine folder and a tool
// beside it, the port test, the guarded forced kill, and the folders and text files the
// adapters write. Which engine folder a version has is installations.h's. Stateless;
// callable from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "domain/catalogue.h"
#include "domain/domain.h"
#include "ports/ports.h"
#include "process/identity.h"

namespace kelvarion::engines {

// `name` inside the folder `dir`.
[[nodiscard]] std::string PathIn(const std::string& dir, std::string_view name);
// The folder holding `path` (a program's folder, for its environment).
[[nodiscard]] std::string DirOf(const std::string& path);

// The folder holding a server executable of `layout`: its folders in order, then, for each
// subfolder of the engine folder in name order, its "bin" and the subfolder itself. The
// search goes no deeper. Empty when nothing is found (also when `engineDir` is missing).
// The bin folder of an engine version is Installations::BinFolder (installations.h).
[[nodiscard]] std::string FindBinDir(const std::string& engineDir,
                                     const domain::ServerLayout& layout);

// Fails with "engine executable %q is outside the engine folder" unless `exe`, with every
// link followed, lies inside one of `folders` (each with its links followed). Checked
// before any engine tool or server is started, so that neither a link in the engine
// folder nor a version text can make the program run something from elsewhere.
[[nodiscard]] base::Status CheckExecutableInside(const std::string& exe,
                                                 const std::vector<std::string>& folders);
// `binDir`'s parent when `binDir` is called "bin" or "sbin", else `binDir` itself.
[[nodiscard]] std::string BaseDirOf(const std::string& binDir);

// The path of an engine tool beside the server in `binDir`. Installed engines split their
// programs between bin/ and sbin/ (/usr/sbin/mariadbd, /usr/bin/mariadb-admin): a tool
// missing from a "bin" or "sbin" folder is taken from its sibling when it is there. A tool
// found nowhere gives its path in `binDir` (running it then fails).
[[nodiscard]] std::string ToolIn(const std::string& binDir, std::string_view tool);

// "port %d out of valid range" below 1024 or above 65535; "port %d is already in use" when
// 127.0.0.1:port cannot be listened on. The test binds with SO_REUSEADDR as the engines
// do, so a port left in TIME_WAIT by a stopped server counts as free.
[[nodiscard]] base::Status ValidatePort(int port);

// What marks a process as `in`'s server: an executable inside `engineDir`, the engine
// folder of the instance's version (Installations::EngineFolder), the instance's data folder
// as its working folder; `pidFile` is where the engine records the server's process id.
[[nodiscard]] process::ServerMarks Marks(const domain::Instance& in, const std::string& engineDir,
                                         const std::string& pidFile);

// The forced kill: SIGKILL to `pid`, only when that process is the instance's own server
// (process::SignalServer). Returns whether it was sent.
bool ForcedKill(int pid, const process::ServerMarks& marks);

// The end of every stop: waits up to `grace` for the server `pid` to end once asked to,
// then ends it with the forced kill and waits up to 2 s more. Fails with
// "server did not stop (pid N)" when it still lives.
[[nodiscard]] base::Status AwaitStop(int pid, const process::ServerMarks& marks,
                                     std::chrono::milliseconds grace);

// Stops a MySQL-family server with its admin tool (`admin`: the tool's path, or why it was
// not found) run with `args(port)` (ending in "shutdown"). Only the instance's identified
// server is stopped: with none running the stop succeeds at once, without contacting the
// port (whatever answers there is not ours), and the tool is sent to the port that server
// listens on (process::ServerPort), never to another. A server that listens nowhere (still
// starting, or closing) is asked with SIGTERM instead. After a successful tool run the
// server gets up to `grace` to end; after a failed one it is ended at once with the forced
// kill. Fails with "<tool name> shutdown: <tool output> (<cause>)" when the tool failed and
// the server lives on, "server did not stop (pid N)" when the tool succeeded and it lives
// on, and with why the tool was not found when it cannot be run and the server cannot be
// killed.
[[nodiscard]] base::Status AdminShutdown(
    const domain::Instance& in, const process::ServerMarks& marks,
    const base::Result<std::string>& admin,
    const std::function<std::vector<std::string>(int port)>& args, std::chrono::milliseconds grace);

// Ends every engine tool still busy with `folder` (process::ProcessesOn), and waits for
// them to go: an initialisation cut short when this program was killed runs on unowned.
void EndToolsOn(const std::string& engineDir, const std::string& folder);

// Whether a file-system entry is known to be absent (the query said "no such file"), as
// opposed to present or not knowable (permission denied, ...).
[[nodiscard]] bool IsMissing(const std::string& path);
[[nodiscard]] bool Exists(const std::string& path);
// Whether the folder `dir` holds anything, or cannot be read to tell: a data folder for
// which this is true is never emptied or replaced, only the user's delete removes it.
[[nodiscard]] bool HoldsData(const std::string& dir);

// Folders are made with the program's one recursive mkdir.
using base::MkdirAll;

// Writes `text` to `path` (created with mode 0600, or truncated and closed to others: the
// files written here may hold the instance's password). Fails with "open <path>: <reason>"
// or "write <path>: <reason>".
[[nodiscard]] base::Status WriteTextFile(const std::string& path, std::string_view text);

// The managed configuration of an instance: makes its folders `dirs` (mode 0700), closes
// the instance's folder and its config, log and run folders to other users where an
// earlier release left them open, and writes `text` to the file `name` in its ConfigDir. A folder
// that cannot be made fails as "create dir <path>: <reason>", the file as WriteTextFile does.
[[nodiscard]] base::Status WriteManagedConfig(const domain::Instance& in,
                                              std::initializer_list<const std::string*> dirs,
                                              std::string_view name, std::string_view text);

// `value` between two `quote`s, a `quote` and a backslash in it escaped with a backslash.
[[nodiscard]] std::string BackslashQuoted(std::string_view value, char quote);
// BackslashQuoted in double quotes: how Redis's configuration and the MySQL family's option
// files take a value of any printable characters.
[[nodiscard]] std::string DoubleQuoted(std::string_view value);
// The value of the first line of `text` that is `key` followed by a DoubleQuoted value, ""
// when there is none.
[[nodiscard]] std::string DoubleQuotedValue(std::string_view text, std::string_view key);

// The password part of a URI's user information: ":" and the password percent-encoded, or
// nothing for no password.
[[nodiscard]] std::string UserInfoPassword(std::string_view password);

// An instance name made fit for a configuration comment: every control character (line
// feeds and carriage returns above all) becomes a blank, so a name can never start a
// configuration line of its own.
[[nodiscard]] std::string CommentText(std::string_view name);

// The MySQL/MariaDB socket line: "socket = <runDir>/<file>" when that path fits a Unix
// socket address (107 bytes), else "socket = <fallback>".
[[nodiscard]] std::string SocketLine(const std::string& runDir, std::string_view file,
                                     const std::string& fallback);

// `path` relative to `base` when both are absolute (or both relative), else `path` cleaned.
[[nodiscard]] std::string RelativeOrClean(const std::string& path, const std::string& base);

}  // namespace kelvarion::engines
