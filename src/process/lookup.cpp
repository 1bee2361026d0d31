// Finding processes and executables: the guarded forced kill, the liveness test and the
// PATH search.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/files.h"
#include "base/quote.h"
#include "process/process.h"

namespace kelvarion::process {
namespace {

namespace fs = std::filesystem;

std::string procFile(int pid, const char* name) { return fmt::format("/proc/{}/{}", pid, name); }

// The executable a process runs, as /proc shows it, without the " (deleted)" mark the
// kernel adds once the file was removed (an engine folder deleted under a running server).
std::string exePath(int pid) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(procFile(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

bool isInside(const std::string& path, std::string dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

// The folder as the kernel names it: /proc shows resolved paths, so symbolic links in
// `dir` (a data root reached through one) must be resolved too. A folder that no longer
// exists keeps its given form below the last part that does.
std::string resolved(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) p = fs::path(dir).lexically_normal();
  return p.string();
}

// Debian 12's C library declares the pidfd calls without C linkage for C++; the system
// calls themselves are plain.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdKill(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0; }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool KillIfInside(int pid, const std::string& dir) {
  if (pid <= 0 || dir.empty()) return false;
  // The pidfd pins the process: should it end and its id be reused while we look at
  // /proc, the signal goes nowhere instead of reaching the newcomer.
  Fd pidfd(pidfdOpen(pid));
  if (!pidfd.valid() && errno != ENOSYS) return false;
  const std::string exe = exePath(pid);
  if (exe.empty() || !(isInside(exe, dir) || isInside(exe, resolved(dir)))) return false;
  if (pidfd.valid()) return pidfdKill(pidfd.get());
  return ::kill(pid, SIGKILL) == 0;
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
