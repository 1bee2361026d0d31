// Restoring a snapshot into its instance. The copy is made beside the data folder while
// the instance still runs, so that it is down only for the swap; the data it replaces is
// kept aside until the restored server answers and the restored copy is on the disk (a
// flush that goes on after the restore returns). What start-up does with the folders of a
// restore cut short is in recovery.cpp.
#include <filesystem>

#include "base/log.h"
#include "engines/copy_tree.h"
#include "engines/support.h"
#include "manager/manager.h"
#include "manager/snapshot_files.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;
namespace fs = std::filesystem;

namespace {

base::Status renamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(fmt::format("rename {}: {}", from, ec.message()));
  return base::Ok();
}

}  // namespace

base::Status Manager::RestoreSnapshot(const std::string& id, const std::string& snapshotID) {
  InstanceHold hold = holdInstance(id);
  InstanceHold reading = holdInstance(snapfiles::SnapshotsLock(id));
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const auto fail = [&](const base::Error& e) {
    snapshotFailed(id, "restore", e);
    return Fail(e);
  };
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return fail(base::Error("unknown engine: " + in->Engine));
  auto snap = store_->GetSnapshot(snapshotID);
  if (!snap || snap->InstanceID != id) {
    return fail(base::Error::NotFound(fmt::format("no snapshot {} of this instance", snapshotID)));
  }
  if (snap->Engine != in->Engine) {
    return fail(base::Error(fmt::format(
        "this snapshot holds {} {} data and {} runs {} {}; it cannot be restored into it",
        snap->Engine, snap->Version, in->Name, in->Engine, in->Version)));
  }
  if (in->Status == domain::kStatusDownloading)
    return fail(base::Error(fmt::format("{} is still being set up", in->Name)));
  auto dir = snapfiles::SnapshotDir(snap->InstanceID, snap->ID);
  if (!dir) return fail(dir.error());
  // A snapshot from before an upgrade takes the instance back to its version too.
  if (snap->Version != in->Version) {
    if (auto back = restoreAcrossVersions(*in, *snap, snapfiles::DataOf(*dir)); !back)
      return fail(back.error());
    emit("snapshot:complete", domain::Json::array({id, "restore", snap->ID}));
    return base::Ok();
  }

  const std::string restoring = in->DataDir + std::string(snapfiles::kRestoring);
  const std::string previous = in->DataDir + std::string(snapfiles::kPrevious);
  const std::string mark = in->DataDir + std::string(snapfiles::kUnsyncedSuffix);
  // The last restore's flush and removal done first; one that failed is finished here.
  background_.Wait(id);
  if (engines::Exists(previous)) {
    if (auto flushed = snapfiles::FlushAndUnmark(in->DataDir, mark); !flushed)
      return fail(base::Wrap(flushed.error(), "finish the last restore"));
    snapfiles::Discard(previous);
  }
  std::error_code ec;
  fs::remove_all(restoring, ec);
  const auto report = [&](const char* phase, int64_t done, int64_t total, std::string message) {
    snapshotProgress(
        {id, "restore", phase, done, total,
         total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0,
         std::move(message)});
  };
  report("copying", 0, 0, "Copying the snapshot...");
  auto copied =
      engines::CopyTree(snapfiles::DataOf(*dir), restoring, [&](int64_t done, int64_t total) {
        report("copying", done, total, "Copying the snapshot...");
      });
  if (!copied) {
    fs::remove_all(restoring, ec);
    return fail(base::Wrap(copied.error(), "copy snapshot"));
  }
  testPoint("restore:copied");

  const int pid = runner->ServerPID(*in);
  const bool wasRunning =
      pid > 0 || in->Status == domain::kStatusRunning || in->Status == domain::kStatusStarting;
  if (wasRunning) {
    // An engine that keeps its data in memory writes it out first: the data kept aside is
    // then what the instance held, should the restore be undone.
    if (pid > 0) {
      if (auto saved = runner->Checkpoint(*in, pid); !saved) {
        fs::remove_all(restoring, ec);
        return fail(base::Wrap(saved.error(), "save before restore"));
      }
    }
    report("stopping", 0, 0, fmt::format("Stopping {}...", in->Name));
    if (auto stopped = stopLocked(id); !stopped) {
      fs::remove_all(restoring, ec);
      return fail(base::Wrap(stopped.error(), "stop before restore"));
    }
  }
  testPoint("restore:stopped");
  // The swap: two renames, each of which start-up completes or undoes (recovery.cpp), after
  // the mark that says the restored copy may not be on the disk yet.
  const bool hadData = engines::Exists(in->DataDir);
  const auto undo = [&](const base::Error& e) {
    if (hadData && !engines::Exists(in->DataDir)) (void)renamePath(previous, in->DataDir);
    fs::remove_all(restoring, ec);
    fs::remove(mark, ec);
    if (wasRunning) (void)startLocked(id);
    return fail(e);
  };
  if (auto marked = snapfiles::WriteUnsyncedMark(mark); !marked) return undo(marked.error());
  if (hadData) {
    if (auto aside = renamePath(in->DataDir, previous); !aside) return undo(aside.error());
  }
  testPoint("restore:aside");
  if (auto placed = renamePath(restoring, in->DataDir); !placed) return undo(placed.error());
  testPoint("restore:swapped");

  if (wasRunning) {
    report("starting", 0, 0, fmt::format("Starting {} on the restored data...", in->Name));
    if (auto started = startLocked(id); !started) {
      // The instance as it was: its old data back in place, and running again. A server
      // that cannot be ended keeps the restored data: its folder is never moved under it.
      if (auto stopped = stopLocked(id); !stopped) {
        return fail(base::Error(fmt::format(
            "the restored data did not start ({}), and its server cannot be stopped ({})",
            started.error().message(), stopped.error().message())));
      }
      if (hadData) {
        snapfiles::Discard(in->DataDir);
        (void)renamePath(previous, in->DataDir);
      }
      fs::remove(mark, ec);
      (void)startLocked(id);
      return fail(base::Error(
          fmt::format("the restored data did not start ({}); {} is back on its data from before",
                      started.error().message(), in->Name)));
    }
  }
  // The restored copy reaches the disk before the data it replaced goes: both take as long
  // as the copy again, and go on after the restore returns.
  background_.Run(id, [this, data = in->DataDir, mark, previous, hadData] {
    testPoint("restore:flushing");
    if (auto flushed = snapfiles::FlushAndUnmark(data, mark); !flushed) {
      base::LogWarn("the restored {} is not on the disk yet: {}", data, flushed.error().message());
      return;  // the data from before stays aside until the flush is done
    }
    testPoint("restore:synced");
    if (hadData) snapfiles::Discard(previous);
  });
  emit("snapshot:complete", domain::Json::array({id, "restore", snap->ID}));
  return base::Ok();
}

}  // namespace kelvarion::manager
