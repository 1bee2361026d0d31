// Where snapshot work keeps its files, and the small file steps it shares. Internal to
// package manager.
//
//   <snapshots>/<instance id>/<snapshot id>/data       a complete snapshot (listed once its
//                                                      row is stored)
//   <snapshots>/<instance id>/.partial-<snapshot id>   a snapshot being made
//   <data>.restoring   a restore's copy, made beside the instance's data folder
//   <data>.previous    the data a restore replaced, kept until the restored server answers
//   <data>.discard     data on its way out
//   <data>.seed        a clone's or an import's data being made
//   <snapshot folder>/unsynced, <data>.unsynced
//                      the marks of a snapshot or a restored copy not yet known to be on
//                      the disk (see UnsyncedMark)
//   <instance folder>/seed.json   what a clone or import is made from, until it is done
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/domain.h"
#include "manager/manager.h"

namespace kelvarion::manager::snapfiles {

inline constexpr std::string_view kPartialPrefix = ".partial-";
inline constexpr std::string_view kRestoring = ".restoring";
inline constexpr std::string_view kPrevious = ".previous";
inline constexpr std::string_view kDiscard = ".discard";
inline constexpr std::string_view kSeeding = ".seed";
inline constexpr std::string_view kUnsynced = "unsynced";
inline constexpr std::string_view kUnsyncedSuffix = ".unsynced";

// The key of the lock that keeps an instance's snapshots from being deleted while one is
// read (restore, export, a clone's copy); always taken after the instance's own lock, if
// that is held at all.
[[nodiscard]] inline std::string SnapshotsLock(const std::string& instanceID) {
  return "snapshots of " + instanceID;
}

// The folder of a complete snapshot and its data folder; the ids are checked to be plain
// names first (a failure names the id).
[[nodiscard]] base::Result<std::string> SnapshotDir(const std::string& instanceID,
                                                    const std::string& snapshotID);
[[nodiscard]] std::string DataOf(const std::string& snapshotDir);

// Flushes the file system holding `path` to the disk (syncfs), so that a copy outlives a
// crash of the machine before what it replaces is removed.
[[nodiscard]] base::Status SyncFileSystem(const std::string& path);

// A copy that is complete but not yet flushed to the disk (the flush runs after the
// operation returns) carries a mark holding the id of the machine's boot it was made in.
// At the next start a mark of this boot means only the program ended: the copy is whole in
// the machine's memory and only needs its flush. A mark of an earlier boot (or one that
// cannot be read) means the machine stopped first: the copy may be torn.
enum class Unsynced { kNone, kThisBoot, kEarlierBoot };
[[nodiscard]] base::Status WriteUnsyncedMark(const std::string& file);
[[nodiscard]] Unsynced ReadUnsyncedMark(const std::string& file);
// Flushes the file system holding `path`, then removes the mark `file`.
[[nodiscard]] base::Status FlushAndUnmark(const std::string& path, const std::string& file);

// Renames `path` to `path`.discard and removes it, so that a removal cut short never leaves
// a half folder under a name that means something.
void Discard(const std::string& path);

// The seed mark of a new instance: written before its row, removed once its data is in place.
[[nodiscard]] base::Status WriteSeedMark(const std::string& instanceFolder, const Seed& seed);
[[nodiscard]] std::optional<Seed> ReadSeedMark(const std::string& instanceFolder);
void RemoveSeedMark(const std::string& instanceFolder);

}  // namespace kelvarion::manager::snapfiles
