// Saving, listing and deleting snapshots, and the consistent copy of a data folder that
// saving and cloning share.
#include <filesystem>

#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engines/copy_tree.h"
#include "engines/support.h"
#include "manager/manager.h"
#include "manager/snapshot_files.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;
namespace fs = std::filesystem;

namespace {

double percentOf(int64_t done, int64_t total) {
  return total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
}

}  // namespace

void Manager::snapshotProgress(const domain::SnapshotProgress& p) {
  emit("snapshot:progress", domain::Json::array({domain::ToJson(p)}));
}

void Manager::snapshotFailed(const std::string& id, const std::string& operation,
                             const base::Error& error) {
  emit("snapshot:error", domain::Json::array({id, operation, error.message()}));
}

void Manager::testPoint(std::string_view step) const {
  if (deps_.testPoint) deps_.testPoint(step);
}

base::Result<int64_t> Manager::copyConsistent(const domain::Instance& in,
                                              const engines::engineRunner& runner,
                                              const std::string& dest, const std::string& operation,
                                              const std::string& reportAs) {
  const auto report = [&](const char* phase, int64_t done, int64_t total, std::string message) {
    snapshotProgress(
        {reportAs, operation, phase, done, total, percentOf(done, total), std::move(message)});
  };
  const auto copy = [&]() -> base::Result<int64_t> {
    report("copying", 0, 0, "Copying data...");
    auto copied = engines::CopyTree(in.DataDir, dest, [&](int64_t done, int64_t total) {
      report("copying", done, total, "Copying data...");
    });
    if (!copied) return Fail(base::Wrap(copied.error(), "copy data"));
    return copied->bytes;
  };

  const int pid = runner.ServerPID(in);
  if (pid == 0) return copy();
  auto online = runner.Checkpoint(in, pid);
  if (!online) return Fail(online.error());
  if (*online) return copy();

  // The engine has no means of its own: a quick stop, the copy, and a start again, each
  // shown in the row's status as they happen.
  report("stopping", 0, 0, fmt::format("Stopping {} for a consistent copy...", in.Name));
  if (auto stopped = stopLocked(in.ID); !stopped)
    return Fail(base::Wrap(stopped.error(), "stop for a consistent copy"));
  testPoint(operation + ":stopped");
  auto copied = copy();
  testPoint(operation + ":copied-stopped");
  report("starting", 0, 0, fmt::format("Starting {} again...", in.Name));
  // A start that fails is the instance's own failure, shown in its row; the copy stands.
  if (auto started = startLocked(in.ID); !started) {
    (void)store_->SetLastError(in.ID, started.error().message());
    emit("instance:error", domain::Json::array({in.ID, started.error().message()}));
  }
  return copied;
}

base::Result<domain::Snapshot> Manager::SaveSnapshot(const std::string& id,
                                                     const std::string& label) {
  InstanceHold hold = holdInstance(id);
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return Fail("unknown engine: " + in->Engine);
  return saveSnapshotLocked(*in, *runner, label);
}

base::Result<domain::Snapshot> Manager::saveSnapshotLocked(domain::Instance inst,
                                                           const engines::engineRunner& runner,
                                                           const std::string& label) {
  const std::string id = inst.ID;
  auto* in = &inst;
  // An empty data folder is data too: a Redis that never wrote its file (a running one is
  // asked to first).
  if (in->Status == domain::kStatusDownloading || !engines::Exists(in->DataDir))
    return Fail(fmt::format("{} has no data to save yet", in->Name));

  domain::Snapshot snap;
  snap.ID = base::NewUUID();
  snap.InstanceID = in->ID;
  snap.Label = base::TrimSpace(label);
  snap.Engine = in->Engine;
  snap.Version = in->Version;
  snap.CreatedAt = base::Time::Now();
  auto dir = snapfiles::SnapshotDir(in->ID, snap.ID);
  if (!dir) return Fail(dir.error());
  const std::string partial =
      paths::Join({paths::SnapshotsPath(in->ID), std::string(snapfiles::kPartialPrefix) + snap.ID});
  const auto fail = [&](const base::Error& e) {
    std::error_code ec;
    fs::remove_all(partial, ec);
    snapshotFailed(id, "save", e);
    return Fail(e);
  };
  if (auto made = engines::MkdirAll(partial, 0700); !made) return fail(made.error());
  auto bytes = copyConsistent(*in, runner, snapfiles::DataOf(partial), "save", id);
  if (!bytes) return fail(bytes.error());
  snap.SizeBytes = *bytes;
  testPoint("save:copied");
  // Listed before it is on the disk, which takes as long again as the copy: the flush goes
  // on after the save returns, and until it is done the snapshot's mark lets start-up tell
  // a whole snapshot from one that the machine's stop may have torn.
  const std::string mark = paths::Join({*dir, std::string(snapfiles::kUnsynced)});
  if (auto marked =
          snapfiles::WriteUnsyncedMark(paths::Join({partial, std::string(snapfiles::kUnsynced)}));
      !marked) {
    return fail(marked.error());
  }
  std::error_code ec;
  fs::rename(partial, *dir, ec);
  if (ec) return fail(base::Error(fmt::format("rename {}: {}", partial, ec.message())));
  testPoint("save:placed");
  if (auto saved = store_->SaveSnapshot(snap); !saved) {
    snapfiles::Discard(*dir);
    return fail(base::Wrap(saved.error(), "save snapshot"));
  }
  background_.Run(id, [this, folder = *dir, mark] {
    testPoint("save:flushing");
    if (auto flushed = snapfiles::FlushAndUnmark(folder, mark); !flushed)
      base::LogWarn("snapshot {} is not on the disk yet: {}", folder, flushed.error().message());
  });
  emit("snapshot:complete", domain::Json::array({id, "save", snap.ID}));
  return snap;
}

base::Result<std::vector<domain::Snapshot>> Manager::ListSnapshots(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  return store_->ListSnapshots(in->ID);
}

base::Status Manager::DeleteSnapshot(const std::string& id, const std::string& snapshotID) {
  // No restore, clone or export reads it meanwhile.
  InstanceHold hold = holdInstance(snapfiles::SnapshotsLock(id));
  auto snap = store_->GetSnapshot(snapshotID);
  if (!snap || snap->InstanceID != id)
    return Fail(base::Error::NotFound(fmt::format("no snapshot {} of this instance", snapshotID)));
  auto dir = snapfiles::SnapshotDir(snap->InstanceID, snap->ID);
  if (!dir) return Fail(dir.error());
  // Unlisted first: a removal cut short leaves files that start-up removes, never a listed
  // half snapshot.
  if (auto deleted = store_->DeleteSnapshot(snap->ID); !deleted) return deleted;
  snapfiles::Discard(*dir);
  emit("snapshot:complete", domain::Json::array({id, "delete", snap->ID}));
  return base::Ok();
}

base::Status Manager::deleteSnapshotsOf(const std::string& id) {
  InstanceHold hold = holdInstance(snapfiles::SnapshotsLock(id));
  auto list = store_->ListSnapshots(id);
  if (!list) return Fail(list.error());
  for (const domain::Snapshot& snap : *list) {
    if (auto deleted = store_->DeleteSnapshot(snap.ID); !deleted) return deleted;
  }
  if (!paths::IsSafeSegment(id)) return base::Ok();
  snapfiles::Discard(paths::SnapshotsPath(id));
  return base::Ok();
}

}  // namespace kelvarion::manager
