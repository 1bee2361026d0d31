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

// Who holds a data root: a process id and its role ("window", "serve" or "command").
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

// The lock file of the current data root.
[[nodiscard]] std::string LockPath();

// Takes the lock at once or fails; only a lock whose holder has ended, kept for a moment by a
// child it forked, is waited for (up to 2 s). When another process holds it, fails with
// "this data folder is in use by Kelvarion (pid N)" and fills `holder` (when given).
// Creates the data root when it is missing.
[[nodiscard]] base::Result<DataLock> TryLockDataRoot(const std::string& role,
                                                     Holder* holder = nullptr);

}  // namespace kelvarion::ipc
