// New instances from existing data: clones (of a snapshot or of an instance's current data)
// and imports of exported archives, both made through CreateInstance with a seed; and the
// export that writes such an archive. The creation job calls seedData in place of the
// engine's initialisation.
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "base/quote.h"
#include "base/strings.h"
#include "domain/catalogue.h"
#include "downloader/downloader.h"
#include "engines/copy_tree.h"
#include "engines/support.h"
#include "manager/manager.h"
#include "manager/snapshot_archive.h"
#include "manager/snapshot_files.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;
namespace fs = std::filesystem;

namespace {

// Falls back to the raw engine name when the catalogue does not know the engine.
std::string labelOf(const std::string& engine) {
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  return facts != nullptr ? std::string(facts->Label) : engine;
}

// The bytes free for this user on the file system holding `path`; -1 when unknown.
int64_t freeBytes(const std::string& path) {
  // f_bavail counts the blocks available to an unprivileged user, multiplied by the fragment size:
  // 1000 blocks of 4096 bytes give 4,096,000 bytes.
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace

// Builds a create request that copies the source's engine and version with port 0, seeded from the
// instance's current data, or from a snapshot when one is named. A blank name becomes the source's
// name plus " copy", so "cache" gives "cache copy".
base::Result<domain::Instance> Manager::CloneInstance(const std::string& id,
                                                      const std::string& name,
                                                      const std::string& snapshotID) {
  auto src = store_->GetInstance(id);
  if (!src) return Fail(src.error());
  if (src->Status == domain::kStatusDownloading)
    return Fail(fmt::format("{} is still being set up", src->Name));
  CreateInstanceRequest req{base::TrimSpace(name).empty() ? src->Name + " copy" : name, src->Engine,
                            src->Version, 0};
  req.From = Seed{Seed::Kind::kInstance, src->ID};
  if (!snapshotID.empty()) {
    auto snap = store_->GetSnapshot(snapshotID);
    // A snapshot that belongs to another instance is refused with the same not-found error as a
    // missing one.
    if (!snap || snap->InstanceID != id) {
      return Fail(
          base::Error::NotFound(fmt::format("no snapshot {} of this instance", snapshotID)));
    }
    // A snapshot may predate a version change, so the clone takes the snapshot's version and not
    // the instance's.
    req.Version = snap->Version;
    req.From = Seed{Seed::Kind::kSnapshot, snap->ID};
  }
  return CreateInstance(req);
}

base::Status Manager::ExportSnapshot(const std::string& id, const std::string& snapshotID,
                                     const std::string& file) {
  // The snapshot is not deleted while it is read; the instance itself goes on as it likes.
  InstanceHold hold = holdInstance(snapfiles::SnapshotsLock(id));
  auto snap = store_->GetSnapshot(snapshotID);
  if (!snap || snap->InstanceID != id)
    return Fail(base::Error::NotFound(fmt::format("no snapshot {} of this instance", snapshotID)));
  auto dir = snapfiles::SnapshotDir(snap->InstanceID, snap->ID);
  if (!dir) return Fail(dir.error());
  // Resolved to an absolute, normalised path before it is written.
  const std::string target = fs::absolute(file).lexically_normal().string();
  archive::Meta meta{snap->Engine, snap->Version, snap->Label, snap->CreatedAt, 0, 0, 0700};
  auto written = archive::Write(snapfiles::DataOf(*dir), meta, target, [&](int64_t d, int64_t t) {
    // The percentage is guarded against a zero total: 50 of 200 bytes reports 25.
    snapshotProgress({id, "export", "packing", d, t, t > 0 ? 100.0 * double(d) / double(t) : 0,
                      "Writing the archive..."});
  });
  // The failure goes out as a snapshot event and is also returned to the caller.
  if (!written) {
    snapshotFailed(id, "export", written.error());
    return written;
  }
  emit("snapshot:complete", domain::Json::array({id, "export", snap->ID}));
  return base::Ok();
}

// Checks the archive's metadata before anything is created. The engine and version must match the
// request where it names them (an empty version or "latest" accepts any). An adapter must exist,
// the version must be among those offered here, and the free space must cover the recorded size.
// The creation is then seeded from the archive's absolute path.
base::Result<domain::Instance> Manager::ImportSnapshot(const std::string& file,
                                                       const CreateInstanceRequest& req) {
  const std::string source = fs::absolute(file).lexically_normal().string();
  auto meta = archive::ReadMeta(source);
  if (!meta) return Fail(meta.error());
  const std::string held =
      fmt::format("{} holds {} {} data", base::Quote(file), labelOf(meta->engine), meta->version);
  if (!req.Engine.empty() && req.Engine != meta->engine)
    return Fail(fmt::format("{}, not {} data", held, labelOf(req.Engine)));
  if (!req.Version.empty() && req.Version != "latest" && req.Version != meta->version)
    return Fail(fmt::format("{}, not {} {}", held, labelOf(meta->engine), req.Version));
  if (adapter(meta->engine) == nullptr) return Fail(held + ", an engine this program does not run");
  auto versions = AvailableVersions(meta->engine);
  if (!versions) return Fail(versions.error());
  if (std::find(versions->begin(), versions->end(), meta->version) == versions->end()) {
    return Fail(fmt::format("{}, and this machine cannot run {} {} (it offers {})", held,
                            labelOf(meta->engine), meta->version,
                            versions->empty() ? "none" : base::Join(*versions, ", ")));
  }
  // Skipped when free space is unknown (-1). An archive recording 5,000,000 bytes against
  // 2,000,000 free is refused.
  if (const int64_t free = freeBytes(paths::InstancesRoot()); free >= 0 && free < meta->sizeBytes) {
    return Fail(fmt::format("{} of {} bytes, more than the {} bytes free here", held,
                            meta->sizeBytes, free));
  }
  CreateInstanceRequest create = req;
  create.Engine = meta->engine;
  create.Version = meta->version;
  // A blank name takes the label stored in the archive, when it has one.
  if (base::TrimSpace(create.Name).empty() && !meta->label.empty()) create.Name = meta->label;
  create.From = Seed{Seed::Kind::kArchive, source};
  return CreateInstance(create);
}

// Fills the instance's data folder from its seed through a staging folder beside it (DataDir plus
// kSeeding), renamed into place only once complete, so a partial tree never sits at the data path.
// Every failure removes the staging folder, reports a snapshot failure and returns the error
// prefixed "Import failed: " or "Clone failed: ".
base::Status Manager::seedData(const domain::Instance& in, const Seed& seed) {
  const std::string operation = seed.kind == Seed::Kind::kArchive ? "import" : "clone";
  const std::string failure =
      seed.kind == Seed::Kind::kArchive ? "Import failed: " : "Clone failed: ";
  // Placed whole by a run cut short after its last step: nothing is left to do.
  if (engines::HoldsData(in.DataDir)) return base::Ok();
  const std::string seeding = in.DataDir + std::string(snapfiles::kSeeding);
  std::error_code ec;
  // Leftovers of an interrupted run are removed before any copy starts.
  fs::remove_all(seeding, ec);
  const auto report = [&](const char* phase, int64_t done, int64_t total, const char* message) {
    snapshotProgress({in.ID, operation, phase, done, total,
                      total > 0 ? 100.0 * double(done) / double(total) : 0, message});
  };
  const auto fail = [&](const base::Error& e) {
    fs::remove_all(seeding, ec);
    snapshotFailed(in.ID, operation, e);
    return Fail(base::Error(failure + e.message()));
  };
  // For archives this becomes the data subfolder inside the staging folder; snapshots and
  // instances use the staging folder itself.
  std::string ready = seeding;  // the folder that becomes the data folder
  switch (seed.kind) {
    case Seed::Kind::kSnapshot: {
      auto snap = store_->GetSnapshot(seed.source);
      if (!snap) return fail(base::Error("the snapshot no longer exists"));
      // Keeps the source instance's snapshots from being deleted while this one is copied.
      InstanceHold reading = holdInstance(snapfiles::SnapshotsLock(snap->InstanceID));
      auto dir = snapfiles::SnapshotDir(snap->InstanceID, snap->ID);
      if (!dir) return fail(dir.error());
      report("copying", 0, 0, "Copying the snapshot...");
      auto copied = engines::CopyTree(snapfiles::DataOf(*dir), seeding, [&](int64_t d, int64_t t) {
        report("copying", d, t, "Copying the snapshot...");
      });
      if (!copied) return fail(copied.error());
      break;
    }
    case Seed::Kind::kInstance: {
      // Holds the source instance for the whole copy, which copyConsistent makes from its live
      // data.
      InstanceHold source = holdInstance(seed.source);
      auto src = store_->GetInstance(seed.source);
      if (!src) return fail(base::Error("the instance to copy no longer exists"));
      const engines::engineRunner* runner = adapter(src->Engine);
      if (runner == nullptr) return fail(base::Error("unknown engine: " + src->Engine));
      auto copied = copyConsistent(*src, *runner, seeding, "clone", in.ID);
      if (!copied) return fail(copied.error());
      break;
    }
    case Seed::Kind::kArchive: {
      auto meta = archive::ReadMeta(seed.source);
      if (!meta) return fail(meta.error());
      // The archive is read again here because the file may have changed since ImportSnapshot
      // checked it.
      if (meta->engine != in.Engine || meta->version != in.Version)
        return fail(base::Error(fmt::format("{} no longer holds {} {} data",
                                            base::Quote(seed.source), in.Engine, in.Version)));
      if (auto made = engines::MkdirAll(seeding, 0700); !made) return fail(made.error());
      report("unpacking", 0, meta->sizeBytes, "Unpacking the archive...");
      // Exactly what the archive says it holds, and not a byte more.
      const downloader::UnpackLimits limits{meta->sizeBytes + 64 * 1024, meta->entries + 2};
      auto unpacked = downloader::UnpackTarGz(
          seed.source, seeding, limits, [&](const domain::DownloadProgress& p) {
            report("unpacking", p.BytesDone, meta->entries, "Unpacking the archive...");
          });
      if (!unpacked) return fail(unpacked.error());
      ready = snapfiles::DataOf(seeding);
      // The data folder must be a real directory; a symlink in its place is refused.
      if (!fs::is_directory(ready, ec) || fs::is_symlink(ready, ec))
        return fail(base::Error(fmt::format("{} holds no data folder", base::Quote(seed.source))));
      // The folder gets the mode recorded in the archive; a failure to set it is ignored.
      fs::permissions(ready, static_cast<fs::perms>(meta->dataMode), ec);
      break;
    }
    case Seed::Kind::kNone:
      // No seed: nothing is placed, no rename is done and no completion event is sent.
      return base::Ok();
  }
  testPoint(operation + ":seeded");
  // The rename is the single step that makes the data visible at the instance's path.
  fs::rename(ready, in.DataDir, ec);
  if (ec) return fail(base::Error(fmt::format("rename {}: {}", ready, ec.message())));
  // For archives this also removes whatever else the archive unpacked beside the data folder.
  fs::remove_all(seeding, ec);
  emit("snapshot:complete", domain::Json::array({in.ID, operation, ""}));
  return base::Ok();
}

}  // namespace kelvarion::manager
