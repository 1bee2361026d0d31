#include "logkeeper/keeper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "ipc/lock.h"
#include "manager/manager.h"
#include "paths/paths.h"
#include "process/process.h"
#include "store/store.h"

namespace kelvarion::logkeeper {
namespace {

// The keeper's file, locked without waiting; invalid when another process holds it or the
// data root is missing (the file is never made where the root was removed).
base::Fd lockKeeperFile() {
  const std::string path = KeeperLockPath();
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

}  // namespace

std::string KeeperLockPath() { return paths::Join({paths::AppDataRoot(), "kelvarion-logs.lock"}); }

std::optional<Keeper> Keeper::Take() {
  base::Fd own = lockKeeperFile();
  if (!own.valid()) return std::nullopt;
  // Who keeps the logs, for whoever looks (the file's lock is what counts).
  if (::ftruncate(own.get(), 0) == 0)
    (void)base::WriteAll(own.get(), fmt::format("{}\n", ::getpid()));
  return Keeper(std::move(own));
}

Round Keeper::Once() {
  ipc::Holder holder;
  auto root = ipc::TryLockDataRoot(ipc::kLogsRole, &holder, /*createRoot=*/false);
  if (!root) {
    if (holder.role == "window" || holder.role == "serve") return Round::kOwned;
    if (holder.pid > 0) return Round::kBusy;
    return Round::kDone;  // the data root is gone (or its lock cannot be taken at all)
  }
  auto store = store::Store::Open(paths::AppDataRoot());
  if (!store) {
    base::LogWarn("log keeper: {}", store.error().message());
    own_ = base::Fd();
    return Round::kDone;
  }
  if (manager::TrimRunningLogs(**store) > 0) return Round::kTrimmed;
  // Let go while the data root is still held (see the header).
  own_ = base::Fd();
  return Round::kDone;
}

int Run(std::chrono::milliseconds every) {
  std::optional<Keeper> keeper = Keeper::Take();
  if (!keeper) return 0;
  for (;;) {
    std::this_thread::sleep_for(every);
    const Round r = keeper->Once();
    if (r == Round::kOwned || r == Round::kDone) return 0;
  }
}

bool Running() {
  base::Fd probe(::open(KeeperLockPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) return false;
  return ::flock(probe.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

base::Status Start(const std::string& program) {
  if (Running()) return base::Ok();
  process::Command cmd{program, {kArgument}, process::Environ(), ""};
  if (auto pid = process::Launch(cmd); !pid) return base::Fail(pid.error());
  return base::Ok();
}

}  // namespace kelvarion::logkeeper
