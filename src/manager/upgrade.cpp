// Upgrading an instance to a newer version of its engine: the target's checks, the snapshot
// taken first, the swap of the new version's data with the old and the rollback, and what
// start-up does with an upgrade cut short. The PostgreSQL routes are in upgrade_postgres.cpp.
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "engines/copy_tree.h"
#include "engines/installations.h"
#include "engines/support.h"
#include "manager/snapshot_files.h"
#include "manager/upgrade_work.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;
namespace fs = std::filesystem;

namespace {

// The mark file inside the instance's own folder. Its presence tells recoverUpgrades that an
// upgrade, check or cross-version restore was under way; writeMark creates it, and cleanUpUpgrade
// and recoverUpgrades remove it.
std::string markPath(const std::string& id) {
  return paths::Join({paths::InstancePath(id), std::string(kUpgradeMark)});
}

// Turns the error-code form of fs::rename into a Status naming the source path. The side and
// before folders are DataDir plus a suffix, so every rename here stays within one parent
// directory.
base::Status renamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(fmt::format("rename {}: {}", from, ec.message()));
  return base::Ok();
}

// Errors are ignored on purpose: the clean-up paths call this for folders that may never have been
// made.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

// Keeps only the offered versions that compare strictly newer than the instance's, sorted newest
// first. A pair CompareVersions cannot order counts as 0, so such a version is dropped. For
// example, an instance on 15.1 with 14.15, 15.1 and 17.0 offered yields [17.0].
base::Result<std::vector<std::string>> Manager::UpgradeVersions(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  auto offered = AvailableVersions(in->Engine);
  if (!offered) return Fail(offered.error());
  std::vector<std::string> newer;
  for (const std::string& v : *offered) {
    if (CompareVersions(v, in->Version).value_or(0) > 0) newer.push_back(v);
  }
  std::stable_sort(newer.begin(), newer.end(), [](const std::string& a, const std::string& b) {
    return CompareVersions(a, b).value_or(0) > 0;
  });
  return newer;
}

base::Result<std::string> Manager::upgradeTarget(const domain::Instance& in,
                                                 const std::string& version) {
  auto offered = AvailableVersions(in.Engine);
  if (!offered) return Fail(offered.error());
  // ResolveVersion maps the requested id onto one of the offered versions; anything it cannot
  // match is refused as not offered here.
  const std::optional<std::string> to = ResolveVersion(*offered, version);
  if (!to) {
    return Fail(
        fmt::format("{} {} is not offered on this machine", EngineLabel(in.Engine), version));
  }
  const std::optional<int> order = CompareVersions(*to, in.Version);
  if (!order) return Fail(fmt::format("cannot compare {} with {}", *to, in.Version));
  // Only the identical id is refused. Two ids that compare equal but differ as strings still pass,
  // such as an installed system build moving to the downloaded build of its own version.
  if (*order == 0 && *to == in.Version)
    return Fail(fmt::format("{} already runs {} {}", in.Name, EngineLabel(in.Engine),
                            engines::DisplayVersion(*to)));
  // Downgrades are always refused here; going back is done by restoring the snapshot that the
  // upgrade took.
  if (*order < 0) {
    return Fail(fmt::format(
        "{} runs {} {}, newer than {}: an instance is never moved to an older version; to go "
        "back, restore the snapshot taken before its upgrade",
        in.Name, EngineLabel(in.Engine), engines::DisplayVersion(in.Version),
        engines::DisplayVersion(*to)));
  }
  return *to;
}

// PostgreSQL has its own routes. Every other engine only needs the route text and a copy of the
// data in work.side, which the new version then works on.
base::Status Manager::buildUpgrade(upgradeWork& work) {
  if (work.in.Engine == domain::kPostgreSQL) return buildPostgres(work);
  work.plan.Route =
      work.in.Engine == domain::kMariaDB
          ? "the instance switches to the new engine folder; mariadb-upgrade brings its system "
            "tables up to date once the server answers"
          : "the instance switches to the new engine folder; the server upgrades its data at its "
            "first start";
  // A check stops after filling in the route, so checking a MariaDB or Redis upgrade copies
  // nothing.
  if (work.checkOnly) return base::Ok();
  // Redis reads its older files; MySQL upgrades its system tables as it starts, MariaDB's
  // own tool once it answers (the engine's UpgradeData).
  // The new version works on a copy, so that the old data stays as it was until it answers.
  work.report("copying", 0, 0, "Copying data...");
  // CopyTree reports (done, total) as it goes, and each report is passed on under the "copying"
  // phase.
  auto copied = engines::CopyTree(work.in.DataDir, work.side, [&](int64_t done, int64_t total) {
    work.report("copying", done, total, "Copying data...");
  });
  if (!copied) return Fail(base::Wrap(copied.error(), "copy data"));
  return base::Ok();
}

// Runs the same build as a real upgrade with checkOnly set, then always tears down what it made.
// As a side effect, it may download the target version's build.
base::Result<UpgradePlan> Manager::CheckUpgrade(const std::string& id, const std::string& version) {
  InstanceHold hold = holdInstance(id);
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  upgradeWork work;
  work.in = *in;
  work.runner = adapter(in->Engine);
  if (work.runner == nullptr) return Fail("unknown engine: " + in->Engine);
  auto to = upgradeTarget(*in, version);
  if (!to) return Fail(to.error());
  work.to = *to;
  work.checkOnly = true;
  work.side = in->DataDir + std::string(kUpgradeSide);
  work.folder = paths::Join({paths::InstancePath(id), std::string(kUpgradeFolder)});
  work.plan = {in->Version, *to, "", {}};
  // A check reports no progress, so the reporter discards everything.
  work.report = [](const char*, int64_t, int64_t, std::string) {};
  if (!supply_->BinFolder(in->Engine, *to)) {
    if (auto got = DownloadEngine(in->Engine, *to); !got) return Fail(got.error());
  }
  // The mark lets start-up end a server the check started, should the program end meanwhile.
  if (auto st = writeMark(id, in->Version, *to); !st) return Fail(st.error());
  // cleanUpUpgrade runs whether or not the build succeeded, so the side folder, the work folder
  // and the mark are gone before the result is returned.
  auto built = buildUpgrade(work);
  cleanUpUpgrade(work);
  if (!built) return Fail(built.error());
  return work.plan;
}

base::Result<UpgradePlan> Manager::UpgradeInstance(const std::string& id,
                                                   const std::string& version) {
  // An instance that is still being created has no settled data or version to upgrade yet.
  if (findCreation(id)) return Fail("the instance is still being set up");
  InstanceHold hold = holdInstance(id);
  // Those background removals target the same before-upgrade folder name that this run may create,
  // so they must finish first.
  background_.Wait(id);  // the last upgrade's or restore's removals are done
  auto stored = store_->GetInstance(id);
  if (!stored) return Fail(stored.error());
  const domain::Instance in = *stored;
  // Every failure from here on goes through this: the message lands in the instance's log and an
  // upgrade:error event is emitted before the error is returned.
  const auto fail = [&](const base::Error& e) {
    noteInInstanceLog(in, "the upgrade failed: " + e.message());
    emit("upgrade:error", domain::Json::array({id, e.message()}));
    return Fail(e);
  };
  upgradeWork work;
  work.in = in;
  work.runner = adapter(in.Engine);
  if (work.runner == nullptr) return fail(base::Error("unknown engine: " + in.Engine));
  // While the instance is still downloading, or its data folder is absent, there is nothing to
  // copy or swap.
  if (in.Status == domain::kStatusDownloading || !engines::Exists(in.DataDir))
    return fail(base::Error(fmt::format("{} has no data to upgrade yet", in.Name)));
  auto to = upgradeTarget(in, version);
  if (!to) return fail(to.error());
  work.to = *to;
  work.forward = true;
  work.side = in.DataDir + std::string(kUpgradeSide);
  work.folder = paths::Join({paths::InstancePath(id), std::string(kUpgradeFolder)});
  work.plan = {in.Version, *to, "", {}};
  // Converts CopyTree progress into a percentage, with an unknown total giving 0. For example,
  // done 250 of total 1000 gives 25.0.
  work.report = [&](const char* phase, int64_t done, int64_t total, std::string message) {
    const double percent =
        total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
    emit("upgrade:progress",
         domain::Json::array({domain::ToJson(domain::SnapshotProgress{
             id, "upgrade", phase, done, total, percent, std::move(message)})}));
  };
  if (!supply_->BinFolder(in.Engine, *to)) {
    work.report("downloading", 0, 0,
                fmt::format("Downloading {} {}...", EngineLabel(in.Engine), *to));
    if (auto got = DownloadEngine(in.Engine, *to); !got) return fail(got.error());
  }

  // A PostgreSQL upgrade that no tool here can do is refused before anything changes.
  if (in.Engine == domain::kPostgreSQL) {
    // The PostgreSQL route check runs before the snapshot, stop or mark, so a refusal leaves the
    // instance exactly as it was.
    if (auto route = postgresRoute(work); !route) return fail(route.error());
  }

  // The way back, taken before anything changes and kept until the user removes it.
  work.report("snapshot", 0, 0, "Saving a snapshot...");
  // The snapshot is taken before the mark is written and before the stop. If it fails, nothing
  // else has happened yet.
  auto snap = saveSnapshotLocked(in, *work.runner,
                                 fmt::format("before upgrade to {}", engines::DisplayVersion(*to)));
  if (!snap) return fail(base::Wrap(snap.error(), "snapshot before upgrade"));
  testPoint("upgrade:snapshot");

  // Either a live server process or a stored running/starting status counts as running. This flag
  // decides whether a rollback restarts the instance and whether switchData stops it again
  // afterwards.
  const bool wasRunning = work.runner->ServerPID(in) > 0 || in.Status == domain::kStatusRunning ||
                          in.Status == domain::kStatusStarting;
  // From here on, a crash leaves the mark behind for recoverUpgrades to act on at the next
  // start-up.
  if (auto st = writeMark(id, in.Version, *to); !st) return fail(st.error());
  // Before the swap: the old data is untouched, so undoing is removing what was built.
  const auto undo = [&](const base::Error& e) {
    cleanUpUpgrade(work);
    if (wasRunning) (void)startLocked(id);
    return fail(e);
  };
  if (wasRunning) {
    work.report("stopping", 0, 0, fmt::format("Stopping {}...", in.Name));
    if (auto st = stopLocked(id); !st) return undo(base::Wrap(st.error(), "stop before upgrade"));
  }
  testPoint("upgrade:stopped");
  if (auto built = buildUpgrade(work); !built) return undo(built.error());
  testPoint("upgrade:built");

  // switchData rolls back by itself on failure, so only fail is used here, not undo.
  if (auto switched = switchData(work, wasRunning); !switched) return fail(switched.error());
  noteInInstanceLog(in,
                    fmt::format("upgraded from {} to {} ({})", in.Version, *to, work.plan.Route));
  emit("upgrade:complete", domain::Json::array({id, in.Version, *to, snap->ID}));
  return work.plan;
}

base::Status Manager::writeMark(const std::string& id, const std::string& from,
                                const std::string& to) {
  // recoverUpgrades reads exactly these two keys and skips a mark where either one is missing or
  // empty.
  const domain::Json mark{{"from", from}, {"to", to}};
  return engines::WriteTextFile(markPath(id), mark.dump());
}

// Each removal ignores its own error, so this can run no matter how far the work got, and can run
// more than once.
void Manager::cleanUpUpgrade(const upgradeWork& work) {
  removeTree(work.side);
  removeTree(work.folder);
  std::error_code ec;
  fs::remove(markPath(work.in.ID), ec);
}

// The order of steps is: old data set aside, side copy moved into DataDir, new version stored (the
// commit), new server started, data upgraded, old data discarded in the background. Before the
// commit, any failure puts the old data and version back.
base::Status Manager::switchData(upgradeWork& work, bool wasRunning) {
  const domain::Instance& in = work.in;
  const std::string& id = in.ID;
  const auto undo = [&](const base::Error& e) -> base::Status {
    cleanUpUpgrade(work);
    if (wasRunning) (void)startLocked(id);
    return Fail(e);
  };
  // The swap, then the new version stored: the commit. Start-up undoes a swap whose version
  // was not stored, and finishes one whose version was.
  const std::string before = in.DataDir + std::string(kBeforeUpgrade);
  (void)snapfiles::SyncFileSystem(work.side);
  work.report("switching", 0, 0, "Switching to the new version...");
  if (auto aside = renamePath(in.DataDir, before); !aside) return undo(aside.error());
  testPoint("upgrade:aside");
  // With PID 0 and a stopped status stored alongside the new version, startLocked launches the
  // target version's server on the swapped-in data.
  domain::Instance moved = in;
  moved.Version = work.to;
  moved.PID = 0;
  moved.Status = domain::kStatusStopped;
  // The old version is stored back before the old data is renamed into place. If the program ends
  // in between, recoverUpgrades sees a version other than "to", treats the swap as uncommitted,
  // and finishes putting the data back.
  const auto swapBack = [&](const base::Error& e) {
    (void)work.runner->Stop(moved);
    domain::Instance back = in;
    back.PID = 0;
    back.Status = domain::kStatusStopped;
    if (auto st = store_->SaveInstance(back); !st)
      base::LogError("cannot store {}'s version back: {}", in.Name, st.error().message());
    snapfiles::Discard(in.DataDir);
    if (auto st = renamePath(before, in.DataDir); !st)
      base::LogError("cannot put {}'s data back: {}", in.Name, st.error().message());
    setStatus(id, domain::kStatusStopped, 0);
    return undo(e);
  };
  // If the side copy cannot take DataDir's place, the old data is renamed straight back (that
  // result is ignored), and nothing has been stored yet.
  if (auto placed = renamePath(work.side, in.DataDir); !placed) {
    (void)renamePath(before, in.DataDir);
    return undo(placed.error());
  }
  testPoint("upgrade:swapped");
  // Saving the moved instance is the commit. Start-up finishes a swap whose stored version equals
  // the mark's "to" and whose data folder exists.
  if (auto st = store_->SaveInstance(moved); !st) return swapBack(st.error());
  testPoint("upgrade:stored");
  (void)work.runner->WriteConfig(moved);
  // The old data goes only once the new server answered, also for a stopped instance.
  work.report("starting", 0, 0,
              fmt::format("Starting {} on {}...", in.Name, engines::DisplayVersion(work.to)));
  // A new server that does not start on the swapped-in data triggers a full swap back, and the
  // error names the version the instance is back on.
  if (auto started = startLocked(id); !started) {
    return swapBack(base::Error(
        fmt::format("{} {} did not start on the upgraded data ({}); {} is back on {} with its data",
                    EngineLabel(in.Engine), engines::DisplayVersion(work.to),
                    started.error().message(), in.Name, engines::DisplayVersion(in.Version))));
  }
  testPoint("upgrade:started");
  // Only a real upgrade runs the engine's UpgradeData step; restoreAcrossVersions does not set
  // forward, so a restored snapshot starts on its own version without it.
  if (work.forward) {
    work.report("upgrading", 0, 0, "Finishing the upgrade...");
    if (auto st = work.runner->UpgradeData(moved); !st) {
      return swapBack(base::Error(
          fmt::format("{}'s data was not upgraded to {} ({}); {} is back on {} with its data",
                      in.Name, engines::DisplayVersion(work.to), st.error().message(), in.Name,
                      engines::DisplayVersion(in.Version))));
    }
  }
  // An instance that was stopped beforehand was started only to prove the new data works, so it is
  // stopped again.
  if (!wasRunning) (void)stopLocked(id);
  // The removal (seconds for gigabytes) goes on after the upgrade returns.
  background_.Run(id, [before] { snapfiles::Discard(before); });
  cleanUpUpgrade(work);
  return base::Ok();
}

// Puts a snapshot's data, taken on another version, in place through the same swap as an upgrade,
// with the snapshot's version as the target. No older-version check applies here. The copy is made
// while the instance keeps running, and the instance is stopped only after the copy.
base::Status Manager::restoreAcrossVersions(const domain::Instance& in,
                                            const domain::Snapshot& snap,
                                            const std::string& snapshotData) {
  upgradeWork work;
  work.in = in;
  work.runner = adapter(in.Engine);
  if (work.runner == nullptr) return Fail("unknown engine: " + in.Engine);
  work.to = snap.Version;
  work.side = in.DataDir + std::string(kUpgradeSide);
  work.folder = paths::Join({paths::InstancePath(in.ID), std::string(kUpgradeFolder)});
  work.report = [&](const char* phase, int64_t done, int64_t total, std::string message) {
    const double percent =
        total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
    snapshotProgress({in.ID, "restore", phase, done, total, percent, std::move(message)});
  };
  if (!supply_->BinFolder(in.Engine, snap.Version)) {
    if (auto got = DownloadEngine(in.Engine, snap.Version); !got) return got;
  }
  const bool wasRunning = work.runner->ServerPID(in) > 0 || in.Status == domain::kStatusRunning ||
                          in.Status == domain::kStatusStarting;
  // The mark is written before the copy, so a crash during the copy leaves a side folder for
  // start-up to remove.
  if (auto st = writeMark(in.ID, in.Version, snap.Version); !st) return st;
  work.report("copying", 0, 0, "Copying the snapshot...");
  auto copied = engines::CopyTree(snapshotData, work.side, [&](int64_t done, int64_t total) {
    work.report("copying", done, total, "Copying the snapshot...");
  });
  if (!copied) {
    cleanUpUpgrade(work);
    return Fail(base::Wrap(copied.error(), "copy snapshot"));
  }
  if (wasRunning) {
    work.report("stopping", 0, 0, fmt::format("Stopping {}...", in.Name));
    if (auto st = stopLocked(in.ID); !st) {
      cleanUpUpgrade(work);
      return Fail(base::Wrap(st.error(), "stop before restore"));
    }
  }
  if (auto switched = switchData(work, wasRunning); !switched) return switched;
  noteInInstanceLog(in, fmt::format("restored a snapshot of {}: the instance runs {} again",
                                    snap.Version, snap.Version));
  return base::Ok();
}

// At start-up, finishes or undoes every upgrade whose mark is still present. Decisions are based
// only on the stored version and which folders exist, and each instance's servers and tools are
// stopped before any folder is moved.
void Manager::recoverUpgrades() {
  auto instances = store_->ListInstances();
  if (!instances) return;
  for (const domain::Instance& in : *instances) {
    // Folders are built from the id and the data path and then removed, so only ids that are a
    // single path segment and absolute data paths are acted on.
    if (!paths::IsSafeSegment(in.ID) || !fs::path(in.DataDir).is_absolute()) continue;
    auto text = base::ReadFile(markPath(in.ID));
    if (!text) continue;
    auto mark = base::ParseJson<domain::Json>(*text);
    const engines::engineRunner* runner = adapter(in.Engine);
    if (!mark || !mark->is_object() || runner == nullptr) continue;
    const std::string from = mark->value("from", ""), to = mark->value("to", "");
    if (from.empty() || to.empty()) continue;
    const std::string side = in.DataDir + std::string(kUpgradeSide);
    const std::string before = in.DataDir + std::string(kBeforeUpgrade);
    const std::string folder =
        paths::Join({paths::InstancePath(in.ID), std::string(kUpgradeFolder)});
    base::LogInfo("finishing the upgrade of {} from {} to {} that was cut short", in.Name, from,
                  to);
    // The servers and tools the upgrade ran, unowned now: nothing may write on while the
    // folders are put in order. The servers first, each asked to stop: the tools' sweep below
    // would kill one outright (it names the work folder), leaving its workers behind.
    const bool committed = in.Version == to && engines::Exists(in.DataDir);
    for (const std::string& v : {from, to}) {
      domain::Instance server = in;
      server.Version = v;
      server.PID = 0;
      // Before the commit, either version's server on the data folder is the upgrade's (the
      // old one on its private port); after it, the instance's own.
      if (!committed) (void)runner->Stop(server);
      // The same server stop is then aimed at the side folder, where a check or build may have
      // left a server running.
      server.DataDir = side;
      (void)runner->Stop(server);
    }
    for (const std::string& v : {from, to}) {
      const std::string engineDir = supply_->EngineFolder(in.Engine, v);
      // Tools still running on the side folder or the work folder are ended for both versions'
      // engine folders.
      engines::EndToolsOn(engineDir, side);
      engines::EndToolsOn(engineDir, folder);
    }
    if (!committed) {
      // If the old data was set aside, whatever sits in DataDir is the unfinished new data and is
      // discarded. Without a before folder the aside rename never happened, so DataDir still holds
      // the old data untouched.
      if (engines::Exists(before)) {
        if (engines::Exists(in.DataDir)) snapfiles::Discard(in.DataDir);
        std::error_code ec;
        fs::rename(before, in.DataDir, ec);
        if (ec) base::LogError("cannot put {} back: {}", before, ec.message());
      }
      // The version is stored back only when the stored one differs from "from", such as when the
      // crash came after the commit save but before the data was in place.
      if (in.Version != from) {
        domain::Instance back = in;
        back.Version = from;
        (void)store_->SaveInstance(back);
      }
    } else {
      snapfiles::Discard(before);
    }
    // Whichever way it went, the side copy, the work folder and the mark are removed, so the next
    // start-up does not act on this instance again.
    snapfiles::Discard(side);
    removeTree(folder);
    std::error_code ec;
    fs::remove(markPath(in.ID), ec);
  }
}

}  // namespace kelvarion::manager
