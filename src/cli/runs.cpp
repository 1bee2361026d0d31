/*
 * Manages run folders, the entries under the data root's "runs" folder. MakeRunFolder creates an
 * entry: a directory, or for --memory a symlink to a tmpfs directory. Each entry has an "engines"
 * link to the shared engines root. MarkRunFolder writes the mark that turns an entry into a run,
 * and LockRunPorts serializes port picking across runs. SweepLeftoverRuns removes unmarked entries
 * past a grace period, and marked runs whose "kelvarion.lock" nobody holds. For those it deletes
 * the instances in a forked child, then the folder.
 */
#include "cli/runs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/uuid.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::cli {
namespace {

namespace fs = std::filesystem;

// A file whose presence inside a run root makes the entry a run rather than one still being set
// up.
constexpr const char* kMark = "run";
constexpr const char* kPortsLock = "ports.lock";
// An entry without a mark is a run being set up, unless it is older than this: then its
// keeper died between making the folder and taking its lock.
constexpr auto kUnmarkedGrace = std::chrono::minutes(1);

std::string runsDir(const std::string& dataRoot) { return paths::Join({dataRoot, "runs"}); }

// Requires a tmpfs file system and write and search access for this process.
bool onTmpfs(const std::string& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Tries /dev/shm first, then an absolute XDG_RUNTIME_DIR on tmpfs; "" makes MakeRunFolder fail for
// --memory.
std::string tmpfsDir() {
  if (onTmpfs("/dev/shm")) return "/dev/shm";
  if (std::string xdg = base::Getenv("XDG_RUNTIME_DIR"); xdg.starts_with('/') && onTmpfs(xdg))
    return xdg;
  return "";
}

// lstat dates a symlink entry by the link itself; an entry that cannot be read never counts as
// old.
bool olderThan(const fs::path& p, std::chrono::seconds age) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) >
         age;
}

// Stops and deletes the instances of a leftover run whose lock this process holds, with a
// manager on the run's data root made in a forked copy (paths follow the environment,
// which only the copy changes). How many instances it removed.
int cleanLeftover(const std::string& root) {
  // Flushing before fork keeps buffered output from being written twice.
  std::fflush(nullptr);
  const int pid = ::fork();
  if (pid < 0) return 0;
  // Only the child changes its environment, so the parent's paths keep naming its own data root.
  if (pid == 0) {
    ::setenv("KELVARION_DATA_DIR", root.c_str(), 1);
    manager::Deps deps = manager::DefaultDeps();
    deps.fetchManifest = nullptr;  // stopping needs no manifest, nor a look for engines
    deps.discover = nullptr;
    deps.watchServers = false;
    int removed = 0;
    if (auto m = manager::Manager::New(nullptr, std::move(deps))) {
      if (auto list = (*m)->ListInstances()) {
        for (const domain::Instance& in : *list) {
          if (auto st = (*m)->DeleteInstance(in.ID)) {
            ++removed;
          } else {
            base::LogWarn("remove instance {} of an ended run: {}", in.Name, st.error().message());
          }
        }
      }
    }
    // The count travels as the exit status; a failed fork or reap counts as 0.
    std::_Exit(removed);
  }
  return process::ReapAttached(pid, true).value_or(0);
}

}  // namespace

base::Result<RunFolder> MakeRunFolder(bool memory) {
  const std::string runs = runsDir(paths::AppDataRoot());
  if (auto st = base::MkdirAll(runs, 0755); !st) return base::Fail(st.error());
  // The first 8 characters of a new UUID name the entry.
  const std::string id = base::NewUUID().substr(0, 8);
  RunFolder f{paths::Join({runs, id}), ""};
  // With --memory the data lives in a 0700 tmpfs directory, and the entry under "runs" is a
  // symlink to it.
  if (memory) {
    const std::string tmpfs = tmpfsDir();
    if (tmpfs.empty())
      return base::Fail("--memory: no tmpfs folder (/dev/shm is missing or not writable)");
    f.root = paths::Join({tmpfs, "kelvarion-run-" + id});
    if (::mkdir(f.root.c_str(), 0700) != 0)
      return base::Fail(fmt::format("mkdir {}: {}", f.root, base::ErrnoText(errno)));
    // On failure the tmpfs directory is removed again, so nothing unreachable stays behind.
    if (::symlink(f.root.c_str(), f.entry.c_str()) != 0) {
      const int err = errno;
      ::rmdir(f.root.c_str());
      return base::Fail(fmt::format("symlink {}: {}", f.entry, base::ErrnoText(err)));
    }
  } else {
    // Without --memory the entry is the root itself.
    f.root = f.entry;
    if (::mkdir(f.root.c_str(), 0700) != 0)
      return base::Fail(fmt::format("mkdir {}: {}", f.root, base::ErrnoText(errno)));
  }
  const std::string engines = paths::EnginesRoot();
  const std::string link = paths::Join({f.root, "engines"});
  if (auto st = base::MkdirAll(engines, 0755); !st) {
    RemoveRunFolder(f);
    return base::Fail(st.error());
  }
  // The link target is made absolute, so it resolves from a tmpfs root as well.
  if (::symlink(fs::absolute(engines).c_str(), link.c_str()) != 0) {
    const int err = errno;
    RemoveRunFolder(f);
    return base::Fail(fmt::format("symlink {}: {}", link, base::ErrnoText(err)));
  }
  return f;
}

// Until this file exists, a sweep treats the entry as being set up, so it is written once the
// keeper is ready.
base::Status MarkRunFolder(const RunFolder& f, int keeperPid, int runPid) {
  const std::string mark = paths::Join({f.root, kMark});
  const std::string text = fmt::format("keeper {}\nrun {}\n", keeperPid, runPid);
  base::Fd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
    return base::Fail(fmt::format("write {}: {}", mark, base::ErrnoText(errno)));
  return base::Ok();
}

void RemoveRunFolder(const RunFolder& f) {
  std::error_code ec;
  // The entry first: a folder half removed is no longer found as a run's.
  if (f.root != f.entry) fs::remove(f.entry, ec);
  fs::remove_all(f.root, ec);
}

// Blocks until the exclusive lock is granted, retrying on EINTR. The lock lasts as long as the
// returned Fd. The runs folder must already exist, since O_CREAT makes only the file.
base::Result<base::Fd> LockRunPorts(const std::string& dataRoot) {
  const std::string path = paths::Join({runsDir(dataRoot), kPortsLock});
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(fmt::format("lock {}: {}", path, base::ErrnoText(errno)));
  }
  return fd;
}

void SweepLeftoverRuns() {
  const fs::path runs = runsDir(paths::AppDataRoot());
  std::error_code ec;
  fs::directory_iterator it(runs, ec);
  if (ec) return;  // no run ever made here: the usual case, one failed open
  int removed = 0;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename();
    // The port lock and dot-names are not runs.
    if (name == kPortsLock || name.starts_with('.')) continue;
    RunFolder f{e.path().string(), e.path().string()};
    // For a symlink entry the root is its target, and a link to a missing target is removed.
    if (e.is_symlink(ec)) {
      f.root = fs::read_symlink(e.path(), ec).string();
      if (!fs::exists(f.root, ec)) {  // its tmpfs was emptied (a restart)
        fs::remove(e.path(), ec);
        continue;
      }
    }
    if (!fs::exists(paths::Join({f.root, kMark}), ec)) {
      // A young unmarked entry may belong to a keeper still setting up, so it is left alone.
      if (olderThan(e.path(), kUnmarkedGrace)) RemoveRunFolder(f);
      continue;
    }
    const std::string lockPath = paths::Join({f.root, "kelvarion.lock"});
    base::Fd lock(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
    // A failed open or a held lock means the run is still alive. Holding the lock through the
    // clean-up keeps a second sweep out.
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // it lives
    removed += cleanLeftover(f.root);
    RemoveRunFolder(f);
  }
  // Something is logged only when instances were removed.
  if (removed > 0) {
    base::LogInfo("removed {} instance{} left by a `kelvarion run` that was killed", removed,
                  removed == 1 ? "" : "s");
  }
}

}  // namespace kelvarion::cli
