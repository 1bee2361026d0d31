// What /proc tells about a process, for the checks that decide whether a process may be
// signalled: its executable, its working folder, its arguments. Internal to package
// process; stateless, callable from any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvarion::process::procfs {

// The executable a process runs, without the " (deleted)" mark the kernel adds once the file
// was removed (an engine folder deleted under a running server). Empty when not readable.
[[nodiscard]] std::string Exe(int pid);
// The process's working folder, likewise without the " (deleted)" mark; empty when not
// readable (another user's process, or the process is gone).
[[nodiscard]] std::string Cwd(int pid);
// The process's arguments, the program name first; empty when not readable.
[[nodiscard]] std::vector<std::string> Cmdline(int pid);
// The id of the process's parent; -1 when not readable (the process is gone).
[[nodiscard]] int Parent(int pid);

// The folder as the kernel names it: /proc shows resolved paths, so symbolic links in `dir`
// (a data root reached through one) must be resolved too. A folder that no longer exists
// keeps its given form below the last part that does.
[[nodiscard]] std::string Resolved(const std::string& dir);
// Whether `path` (as /proc shows it) lies inside the folder `dir`, is that folder, or is
// either, also when `dir` is reached through a symbolic link. False for empty texts.
[[nodiscard]] bool IsInsideDir(const std::string& path, const std::string& dir);
[[nodiscard]] bool IsSameDir(const std::string& path, const std::string& dir);
[[nodiscard]] bool IsAtOrInside(const std::string& path, const std::string& dir);

// The pidfd system calls (Debian 12's C library declares them without C linkage for C++).
// PidfdOpen returns -1 (errno set) on failure.
[[nodiscard]] int PidfdOpen(int pid);
bool PidfdSignal(int fd, int sig);

// The TCP ports `pid` listens on (IPv4 and IPv6), in the order /proc lists them; empty
// when none or when its descriptors cannot be read.
[[nodiscard]] std::vector<int> ListeningPorts(int pid);

// The ids of every process visible in /proc.
[[nodiscard]] std::vector<int> AllPids();

}  // namespace kelvarion::process::procfs
