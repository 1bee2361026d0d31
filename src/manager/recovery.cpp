// Start-up recovery of snapshot work that the program's end cut short (a crash, a kill):
// every instance holds its old or its restored data, never neither, no half snapshot is
// listed, and no partial copy is left behind. Runs before statuses are reconciled with the
// running servers, while nothing else works on the instances. Nothing is removed when the
// store cannot be read.
#include <filesystem>
#include <set>

#include "base/log.h"
#include "manager/manager.h"
#include "manager/snapshot_files.h"
#include "paths/paths.h"

namespace kelvarion::manager {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  if (!exists(path)) return;
  base::LogInfo("removing {} left by interrupted snapshot work", path);
  fs::remove_all(path, ec);
}

// A restore or seeding cut short, by the folders beside the data folder.
void recoverDataFolder(const std::string& dataDir) {
  const std::string previous = dataDir + std::string(snapfiles::kPrevious);
  const std::string mark = dataDir + std::string(snapfiles::kUnsyncedSuffix);
  removeTree(dataDir + std::string(snapfiles::kRestoring));
  std::error_code ec;
  if (exists(previous)) {
    if (!exists(dataDir)) {
      // Between the two renames: the old data goes back.
      fs::rename(previous, dataDir, ec);
      if (ec) base::LogError("cannot put {} back: {}", previous, ec.message());
    } else if (snapfiles::ReadUnsyncedMark(mark) == snapfiles::Unsynced::kEarlierBoot) {
      // Swapped, but the machine stopped before the restored copy was on its disk: the
      // data from before the restore is whole, the restored copy may not be.
      base::LogWarn(
          "the data restored into {} was not on the disk when the machine stopped; "
          "the data from before the restore is back",
          dataDir);
      snapfiles::Discard(dataDir);
      fs::rename(previous, dataDir, ec);
      if (ec) base::LogError("cannot put {} back: {}", previous, ec.message());
    } else if (auto flushed = snapfiles::FlushAndUnmark(dataDir, mark); !flushed) {
      base::LogError("the restored {} is not on the disk: {}", dataDir, flushed.error().message());
      return;  // the data from before stays aside until the flush succeeds
    } else {
      // Swapped, and the restored copy is on the disk: it stays.
      removeTree(previous);
    }
  }
  fs::remove(mark, ec);
  removeTree(dataDir + std::string(snapfiles::kDiscard));
  removeTree(previous + std::string(snapfiles::kDiscard));
  // A seeding is redone from the start by the creation job.
  removeTree(dataDir + std::string(snapfiles::kSeeding));
}

}  // namespace

void Manager::recoverSnapshotWork() {
  auto instances = store_->ListInstances();
  auto snapshots = store_->ListAllSnapshots();
  if (!instances || !snapshots) return;
  std::set<std::string> ids;
  for (const domain::Instance& in : *instances) {
    ids.insert(in.ID);
    if (fs::path(in.DataDir).is_absolute()) recoverDataFolder(in.DataDir);
  }
  std::set<std::string> listed;  // "<instance id>/<snapshot id>" of every stored row
  for (const domain::Snapshot& snap : *snapshots) {
    auto dir = snapfiles::SnapshotDir(snap.InstanceID, snap.ID);
    if (!ids.contains(snap.InstanceID) || !dir || !exists(snapfiles::DataOf(*dir))) {
      base::LogWarn("snapshot {} of instance {} has no files; it is no longer listed", snap.ID,
                    snap.InstanceID);
      (void)store_->DeleteSnapshot(snap.ID);
      continue;
    }
    const std::string mark = paths::Join({*dir, std::string(snapfiles::kUnsynced)});
    switch (snapfiles::ReadUnsyncedMark(mark)) {
      case snapfiles::Unsynced::kNone:
        break;
      case snapfiles::Unsynced::kThisBoot:
        if (auto flushed = snapfiles::FlushAndUnmark(*dir, mark); !flushed)
          base::LogError("snapshot {} is not on the disk: {}", *dir, flushed.error().message());
        break;
      case snapfiles::Unsynced::kEarlierBoot:
        // Its files are removed below with the other unlisted ones.
        base::LogWarn(
            "snapshot {} of instance {} was not on the disk when the machine stopped; "
            "it is no longer listed",
            snap.ID, snap.InstanceID);
        (void)store_->DeleteSnapshot(snap.ID);
        continue;
    }
    listed.insert(snap.InstanceID + "/" + snap.ID);
  }
  // Everything else in the snapshots folder is a partial snapshot, one whose row was never
  // stored, a removal cut short, or the snapshots of a deleted instance.
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(paths::SnapshotsRoot(), ec)) {
    const std::string id = folder.path().filename().string();
    if (!ids.contains(id)) {
      removeTree(folder.path().string());
      continue;
    }
    std::error_code inner;
    for (const auto& entry : fs::directory_iterator(folder.path(), inner)) {
      if (!listed.contains(id + "/" + entry.path().filename().string()))
        removeTree(entry.path().string());
    }
  }
}

}  // namespace kelvarion::manager
