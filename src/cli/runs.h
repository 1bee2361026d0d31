// The folders of `kelvarion run`. Each run keeps its throwaway instances in a data root of
// its own, so that they never mix with the user's: no lock shared with the window, `serve`
// or other commands, nothing added to the user's list, any number of runs at once.
//
//   <data root>/runs/<id>/              a run's data root (for --memory a link to one on a
//                                       tmpfs, /dev/shm/kelvarion-run-<id>)
//     engines -> <data root>/engines    the user's engine builds and templates, shared
//     kelvarion.lock                    held by the run's keeper while it lives (ipc/lock.h)
//     run                               the mark, written once the lock is held
//     kelvarion.db, instances/…         the run's store and instances
//   <data root>/runs/ports.lock         held by a run from picking its ports until its
//                                       servers listen, so that runs never pick the same
//
// A run folder is a leftover when it carries the mark and its lock is free: its keeper is
// gone, however it ended (the lock goes with the process, SIGKILL included). Only such
// folders are ever removed, with the servers of their instances stopped first; nothing
// else under the data root is taken for one.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace kelvarion::cli {

struct RunFolder {
  std::string entry;  // <data root>/runs/<id>
  std::string root;   // the run's data root: `entry` itself, or the tmpfs folder it links to
};

// Makes a run folder under the current data root, with the link to its engines folder;
// for `memory` the data root is made on a tmpfs (/dev/shm, else $XDG_RUNTIME_DIR when it is
// one) and the entry links to it. Fails with "--memory: no tmpfs folder (…)" when there is
// none.
[[nodiscard]] base::Result<RunFolder> MakeRunFolder(bool memory);

// Marks the folder as a run's, naming its keeper and the run's process ids. Only once its
// lock is held.
[[nodiscard]] base::Status MarkRunFolder(const RunFolder& f, int keeperPid, int runPid);

// Removes the run's data root and its entry.
void RemoveRunFolder(const RunFolder& f);

// Holds <data root>/runs/ports.lock until destroyed (waits for another run to let go).
[[nodiscard]] base::Result<base::Fd> LockRunPorts(const std::string& dataRoot);

// Finds the leftovers of runs under the current data root and removes them, stopping the
// servers of their instances first (in a forked copy of this process, so that this
// process's own paths stay as they are). Says on standard error how many instances it
// removed. Only from a process that has not started a thread yet.
void SweepLeftoverRuns();

}  // namespace kelvarion::cli
