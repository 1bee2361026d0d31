/*
 * Reads a process's facts from the entries under /proc/<pid>: link targets for the executable and
 * working folder, the NUL-separated arguments, the parent from stat, and listening TCP ports found
 * by matching socket inodes against the TCP tables. The folder tests compare a /proc path with
 * both the written and the link-resolved form of a folder. Nothing is kept between calls, and an
 * unreadable or vanished process gives an empty result or -1.
 */
#include "process/procfs.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"

namespace kelvarion::process::procfs {
namespace {

namespace fs = std::filesystem;

std::string procFile(int pid, const char* name) { return fmt::format("/proc/{}/{}", pid, name); }

std::string link(int pid, const char* name) {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the target is built from the returned length; a failure
  // (-1) or an empty target gives an empty text.
  const ssize_t n = ::readlink(procFile(pid, name).c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends this mark to a removed file's target, so "/opt/x/server (deleted)" becomes
  // "/opt/x/server".
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::string trimmed(std::string dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  return dir;
}

}  // namespace

std::string Exe(int pid) { return link(pid, "exe"); }

std::string Cwd(int pid) { return link(pid, "cwd"); }

std::vector<std::string> Cmdline(int pid) {
  std::vector<std::string> args;
  auto text = base::ReadFile(procFile(pid, "cmdline"));
  if (!text) return args;
  size_t start = 0;
  // "a\0b\0" yields "a" and "b"; the final NUL ends the loop without adding an empty argument.
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

namespace {

bool isInside(const std::string& path, std::string dir) {
  dir = trimmed(std::move(dir));
  // The slash check stops a prefix from matching a sibling: "/srv/data2" is not inside
  // "/srv/data", and the folder itself does not count here.
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

std::string Resolved(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  // Links in the part of the path that exists are resolved; if either step reports an error, the
  // textual normal form is used instead.
  if (ec) p = fs::path(dir).lexically_normal();
  return trimmed(p.string());
}

namespace {

// `dir` as given (cleaned) and as the kernel would name it.
std::vector<std::string> forms(const std::string& dir) {
  return {trimmed(fs::path(dir).lexically_normal().string()), Resolved(dir)};
}

}  // namespace

bool IsInsideDir(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty()) return false;
  // Tries the cleaned written form, then the resolved form, so a folder reached through a link
  // matches /proc paths that name either one.
  for (const std::string& d : forms(dir)) {
    if (isInside(path, d)) return true;
  }
  return false;
}

bool IsSameDir(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty()) return false;
  for (const std::string& d : forms(dir)) {
    if (path == d) return true;
  }
  return false;
}

bool IsAtOrInside(const std::string& path, const std::string& dir) {
  return IsSameDir(path, dir) || IsInsideDir(path, dir);
}

int Parent(int pid) {
  // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks and parentheses.
  auto stat = base::ReadFile(procFile(pid, "stat"));
  if (!stat) return -1;
  // The last parenthesis ends the name, so a name containing ") " cannot shift the fields: in "7
  // (a) b) S 1 …" the scan reads state S and parent 1.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool PidfdSignal(int fd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
}

std::vector<int> AllPids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are wholly a positive decimal number count, so entries such as "self" or
    // "sys" are skipped.
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return pids;
}

std::vector<int> ListeningPorts(int pid) {
  // The process's sockets are its descriptors that link to "socket:[<inode>]"; the
  // socket tables of its network namespace tell which of them listen, and where.
  std::vector<std::string> inodes;
  const std::string fdDir = procFile(pid, "fd");
  std::error_code ec;
  for (fs::directory_iterator it(fdDir, ec), end; !ec && it != end; it.increment(ec)) {
    char buf[64];
    const ssize_t n = ::readlink(it->path().c_str(), buf, sizeof buf);
    const std::string_view target(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // A target "socket:[12345]" gives the inode text "12345", which is compared as text with the
    // inode column of the tables.
    if (target.starts_with("socket:[") && target.ends_with(']'))
      inodes.emplace_back(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  if (inodes.empty()) return ports;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = base::ReadFile(procFile(pid, table));
    if (!text) continue;
    size_t at = text->find('\n');  // past the heading
    while (at != std::string::npos && at + 1 < text->size()) {
      const size_t next = text->find('\n', at + 1);
      std::istringstream line(text->substr(at + 1, next - at - 1));
      at = next;
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(line >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      // The port after the last colon is hexadecimal: "0100007F:1F90" gives 8080.
      const int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      // A port that appears in both the IPv4 and the IPv6 table is kept only once.
      if (port > 0 && std::find(ports.begin(), ports.end(), port) == ports.end())
        ports.push_back(port);
    }
  }
  return ports;
}

}  // namespace kelvarion::process::procfs
