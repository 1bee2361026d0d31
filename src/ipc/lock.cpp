#include "ipc/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::ipc {
namespace {

Holder parseHolder(const std::string& text) {
  Holder h;
  std::istringstream in(text);
  in >> h.pid >> h.role;
  return h;
}

// The holder writes its line right after taking the lock; a caller refused in between
// reads an empty file, so it looks again for a short moment.
Holder readHolder() {
  for (int i = 0; i < 20; ++i) {
    auto text = base::ReadFile(LockPath());
    if (text) {
      Holder h = parseHolder(*text);
      if (h.pid > 0) return h;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace

std::string LockPath() { return paths::Join({paths::AppDataRoot(), "kelvarion.lock"}); }

base::Result<DataLock> TryLockDataRoot(const std::string& role, Holder* holder, bool createRoot) {
  if (createRoot) {
    std::error_code ec;
    std::filesystem::create_directories(paths::AppDataRoot(), ec);
  }
  const std::string path = LockPath();
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  // Two holders keep the lock only for a moment, so they are waited for briefly instead of
  // being reported as using the folder: the log keeper during one trim, and a child that a
  // killed holder had forked and that has not yet started its program (the descriptor
  // closes only then).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return base::Fail(fmt::format("lock {}: {}", path, base::ErrnoText(errno)));
    const Holder h = readHolder();
    const bool momentary = h.role == kLogsRole || !process::Alive(h.pid);
    if (h.pid <= 0 || !momentary || std::chrono::steady_clock::now() > until) {
      if (holder != nullptr) *holder = h;
      return base::Fail(fmt::format("this data folder is in use by Kelvarion (pid {})", h.pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string line = fmt::format("{} {}\n", ::getpid(), role);
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), line.data(), line.size(), 0) != ssize_t(line.size())) {
    return base::Fail(fmt::format("write {}: {}", path, base::ErrnoText(errno)));
  }
  return DataLock(std::move(fd));
}

}  // namespace kelvarion::ipc
