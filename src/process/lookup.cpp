// Finding processes and executables: the guarded forced kills, the liveness test and the
// PATH search.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "process/process.h"
#include "process/procfs.h"

namespace kelvarion::process {
namespace {

std::string procFile(int pid, const char* name) { return fmt::format("/proc/{}/{}", pid, name); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether an argument names `folder` or a path below it ("-D<folder>/data" included).
bool namesFolder(const std::vector<std::string>& args, const std::string& folder) {
  for (const std::string& arg : args) {
    for (size_t at = arg.find(folder); at != std::string::npos; at = arg.find(folder, at + 1)) {
      const size_t end = at + folder.size();
      if (end == arg.size() || arg[end] == '/') return true;
    }
  }
  return false;
}

}  // namespace

bool KillIfInside(int pid, const std::string& dir) {
  if (pid <= 0 || dir.empty()) return false;
  // The pidfd pins the process: should it end and its id be reused while we look at
  // /proc, the signal goes nowhere instead of reaching the newcomer.
  base::Fd pidfd(procfs::PidfdOpen(pid));
  if (!pidfd.valid() && errno != ENOSYS) return false;
  const std::string exe = procfs::Exe(pid);
  if (!procfs::IsInsideDir(exe, dir)) return false;
  if (pidfd.valid()) return procfs::PidfdSignal(pidfd.get(), SIGKILL);
  return ::kill(pid, SIGKILL) == 0;
}

int KillChildrenNaming(const std::string& folder) {
  if (folder.empty()) return 0;
  const int self = ::getpid();
  int signalled = 0;
  for (const int pid : procfs::AllPids()) {
    if (procfs::Parent(pid) != self) continue;
    // Pinned, then looked at again: the id of a child that ended meanwhile may be another
    // process's by now.
    base::Fd pidfd(procfs::PidfdOpen(pid));
    if (!pidfd.valid() && errno != ENOSYS) continue;
    if (procfs::Parent(pid) != self || !namesFolder(procfs::Cmdline(pid), folder)) continue;
    const bool leads = ::getpgid(pid) == pid;
    if (pidfd.valid() ? procfs::PidfdSignal(pidfd.get(), SIGKILL) : ::kill(pid, SIGKILL) == 0)
      ++signalled;
    // Then the rest of its group: a group's id goes to no other process while a member of
    // the group lives.
    if (leads) (void)::kill(-pid, SIGKILL);
  }
  return signalled;
}

bool Alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // "<pid> (<name>) <state> ...": the name may hold blanks and parentheses.
  auto stat = base::ReadFile(procFile(pid, "stat"));
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

base::Result<std::string> LookPath(std::string_view name) {
  const std::string n(name);
  const auto notFound = [&] {
    return base::Fail(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(n)));
  };
  if (n.empty()) return notFound();
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return base::Fail(fmt::format("exec: {}: not an executable file", base::Quote(n)));
  }
  const std::string path = base::Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative element would search the current folder.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + n;
    if (isExecutableFile(candidate)) return candidate;
  }
  return notFound();
}

}  // namespace kelvarion::process
