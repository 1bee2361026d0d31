#include "process/procfs.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"

namespace kelvarion::process::procfs {
namespace {

namespace fs = std::filesystem;

std::string procFile(int pid, const char* name) { return fmt::format("/proc/{}/{}", pid, name); }

std::string link(int pid, const char* name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(procFile(pid, name).c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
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
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

std::string Resolved(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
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
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace kelvarion::process::procfs
