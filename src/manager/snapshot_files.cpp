/*
 * Lays out snapshot folders by instance and snapshot id and manages two marker files. The unsynced
 * mark holds the kernel's boot id, so a reader can tell a mark left during this boot from one left
 * before the machine restarted. FlushAndUnmark syncs the file system and removes that mark only
 * once the sync has succeeded. The seed mark records the kind and source of an instance folder's
 * seed, and is written whole through a .tmp file and a rename; ReadSeedMark yields nothing for
 * anything it cannot parse. Discard renames a folder aside before removing it.
 */
#include "manager/snapshot_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "engines/support.h"
#include "paths/paths.h"

namespace kelvarion::manager::snapfiles {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSeedMark = "seed.json";

// The kernel's id of this boot of the machine, new at every start of it.
std::string bootID() {
  // Empty if the file cannot be read; callers treat an empty id as unknown.
  return base::TrimSpace(base::ReadFile("/proc/sys/kernel/random/boot_id").value_or(""));
}

// kNone maps to "", which ReadSeedMark never accepts as a kind.
const char* kindName(Seed::Kind kind) {
  switch (kind) {
    case Seed::Kind::kSnapshot:
      return "snapshot";
    case Seed::Kind::kInstance:
      return "instance";
    case Seed::Kind::kArchive:
      return "archive";
    case Seed::Kind::kNone:
      break;
  }
  return "";
}

}  // namespace

base::Result<std::string> SnapshotDir(const std::string& instanceID,
                                      const std::string& snapshotID) {
  // Both ids must be single safe segments before they become part of a path.
  for (const std::string* id : {&instanceID, &snapshotID}) {
    if (!paths::IsSafeSegment(*id)) return base::Fail("invalid id " + base::Quote(*id));
  }
  return paths::Join({paths::SnapshotsPath(instanceID), snapshotID});
}

std::string DataOf(const std::string& snapshotDir) { return paths::Join({snapshotDir, "data"}); }

base::Status SyncFileSystem(const std::string& path) {
  // O_DIRECTORY requires a folder; syncfs flushes the whole file system holding it, not only that
  // folder.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0)
    return base::Fail(fmt::format("sync {}: {}", path, base::ErrnoText(errno)));
  return base::Ok();
}

base::Status WriteUnsyncedMark(const std::string& file) {
  const std::string boot = bootID();
  // An empty id could never match a later read, so writing it is refused.
  if (boot.empty()) return base::Fail("read this boot's id");
  return engines::WriteTextFile(file, boot + "\n");
}

Unsynced ReadUnsyncedMark(const std::string& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Unsynced::kNone;
  const std::string boot = bootID();
  auto text = base::ReadFile(file);
  // An unreadable mark, or an unknown current boot id, counts as an earlier boot.
  return text && !boot.empty() && base::TrimSpace(*text) == boot ? Unsynced::kThisBoot
                                                                 : Unsynced::kEarlierBoot;
}

base::Status FlushAndUnmark(const std::string& path, const std::string& file) {
  if (auto synced = SyncFileSystem(path); !synced) return synced;
  std::error_code ec;
  // Reached only after a successful sync, so on failure the mark stays in place.
  fs::remove(file, ec);
  if (ec) return base::Fail(fmt::format("remove {}: {}", file, ec.message()));
  return base::Ok();
}

void Discard(const std::string& path) {
  // A leftover aside folder from an earlier call is cleared first so the rename can take its name.
  // If the rename fails, the folder is removed where it lies. Errors are not reported.
  const std::string aside = path + std::string(kDiscard);
  std::error_code ec;
  fs::remove_all(aside, ec);
  fs::rename(path, aside, ec);
  fs::remove_all(ec ? path : aside, ec);
}

base::Status WriteSeedMark(const std::string& instanceFolder, const Seed& seed) {
  const domain::Json mark{{"kind", kindName(seed.kind)}, {"source", seed.source}};
  // Whole or absent: a mark cut short would make the instance an empty one.
  const std::string file = paths::Join({instanceFolder, kSeedMark});
  if (auto written = engines::WriteTextFile(file + ".tmp", mark.dump() + "\n"); !written)
    return written;
  if (::rename((file + ".tmp").c_str(), file.c_str()) != 0)
    return base::Fail(fmt::format("rename {}: {}", file, base::ErrnoText(errno)));
  return base::Ok();
}

std::optional<Seed> ReadSeedMark(const std::string& instanceFolder) {
  auto text = base::ReadFile(paths::Join({instanceFolder, kSeedMark}));
  if (!text) return std::nullopt;
  const domain::Json mark = domain::Json::parse(*text, nullptr, false);
  if (!mark.is_object() || !mark.contains("kind") || !mark["kind"].is_string() ||
      !mark.contains("source") || !mark["source"].is_string()) {
    return std::nullopt;
  }
  Seed seed;
  seed.source = mark["source"].get<std::string>();
  // The kind is kept only if it matches one of these three names; anything else leaves kNone.
  for (Seed::Kind kind : {Seed::Kind::kSnapshot, Seed::Kind::kInstance, Seed::Kind::kArchive}) {
    if (mark["kind"] == kindName(kind)) seed.kind = kind;
  }
  // An unknown kind is treated like a missing mark.
  if (seed.kind == Seed::Kind::kNone) return std::nullopt;
  return seed;
}

void RemoveSeedMark(const std::string& instanceFolder) {
  std::error_code ec;
  fs::remove(paths::Join({instanceFolder, kSeedMark}), ec);
}

}  // namespace kelvarion::manager::snapfiles
