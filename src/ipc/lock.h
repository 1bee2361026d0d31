// One owner per data folder: whatever runs the manager (the window, `kelvarion serve`, or
// a command that found no running copy) first takes an exclusive lock on the data root.
//
// The lock is flock(2) on "<data root>/kelvarion.lock"; the file also names its holder
// ("<pid> <role>") so that a refused caller can say who it is. The lock lives as long as
// its DataLock (or the process): the descriptor is close-on-exec, so no server or tool
// started by the holder keeps it after the holder is gone.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace kelvarion::ipc {

// Who holds a data root: a process id and its role ("window", "serve", "command", or
// kLogsRole).
struct Holder {
  int pid = 0;
  std::string role;
};

class DataLock {
 public:
  DataLock() = default;
  explicit DataLock(base::Fd fd) : fd_(std::move(fd)) {}
  DataLock(DataLock&&) noexcept = default;
  DataLock& operator=(DataLock&&) noexcept = default;

  [[nodiscard]] bool held() const { return fd_.valid(); }

 private:
  base::Fd fd_;
};

// The role of the log keeper (logkeeper/keeper.h), which takes the lock for a moment at a
// time while no window, serve or command runs.
inline constexpr const char* kLogsRole = "logs";

// The lock file of the current data root.
[[nodiscard]] std::string LockPath();

// Takes the lock at once or fails; only a lock held for a moment is waited for (up to 2 s):
// the log keeper's, and one whose holder has ended but a child it forked keeps. When another
// process holds it, fails with "this data folder is in use by Kelvarion (pid N)" and fills
// `holder` (when given). Creates the data root when it is missing and `createRoot`; without
// it a missing root fails (the keeper must not bring back a folder that was removed).
[[nodiscard]] base::Result<DataLock> TryLockDataRoot(const std::string& role,
                                                     Holder* holder = nullptr,
                                                     bool createRoot = true);

}  // namespace kelvarion::ipc
