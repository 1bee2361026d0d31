// The log keeper: keeps the logs of servers that the command line left running small while
// no program of ours runs.
//
// A window or `kelvarion serve` trims the logs of the running instances every second, and
// a command does once when it opens the data root; but a server started by a command writes
// on after the command has ended, and Redis and MariaDB never trim their own logs. So a
// command that ran the manager itself and leaves servers running starts the keeper, a
// process of its own (`kelvarion` with kArgument, in a session of its own), as it ends.
//
// The keeper trims, every second, what the manager would (manager::TrimRunningLogs). It
// takes the data root's lock (ipc/lock.h) for each round only, as role ipc::kLogsRole, so
// that a window, serve or command starting meanwhile waits a moment instead of being
// refused. A round finding a command holding the root is skipped (the command trims); one
// finding a window or serve there ends the keeper (they trim from now on), and so does one
// in which no instance's server lives any more, or the root is gone.
//
// One keeper per data root: it holds "<data root>/kelvarion-logs.lock" (its process id
// written in it) for as long as it lives, and lets go of it, when it ends for want of
// servers, while it still holds the data root: a command that starts a server meanwhile
// sees no keeper once it holds the root, and starts one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace kelvarion::logkeeper {

// The argument that makes `kelvarion` the keeper: it is no command, and no user types it.
inline constexpr const char* kArgument = "--log-keeper";

// The file a keeper holds while it lives.
[[nodiscard]] std::string KeeperLockPath();

// What a round found.
enum class Round {
  kTrimmed,  // servers live; their logs were trimmed
  kBusy,     // a command holds the data root: nothing done
  kOwned,    // a window or serve holds the data root: the keeper's work is theirs
  kDone,     // no instance's server lives, or the data root is gone
};

class Keeper {
 public:
  // The keeper of the current data root; nullopt when another keeper holds it already or
  // the data root does not exist.
  [[nodiscard]] static std::optional<Keeper> Take();

  // One round, as described above. After kDone the keeper has let go of its file.
  [[nodiscard]] Round Once();

 private:
  explicit Keeper(base::Fd own) : own_(std::move(own)) {}
  base::Fd own_;
};

// The keeper's life: takes the keeper's place (at once ends when another holds it), then a
// round every `every` until one gives kOwned or kDone. The process's exit code.
int Run(std::chrono::milliseconds every = std::chrono::seconds(1));

// Whether a keeper holds the current data root.
[[nodiscard]] bool Running();

// Starts `program` (this `kelvarion`) as the keeper, in the background, unless one runs
// already. Called by a command that holds the data root, so that a keeper ending at this
// moment has let go of its file by then.
[[nodiscard]] base::Status Start(const std::string& program);

}  // namespace kelvarion::logkeeper
