/*
 * Answers where an engine version lives. Version-id helpers strip the "system-" prefix and reduce
 * a version to its compatibility series, and DownloadFolder builds and checks an archive's folder.
 * Installations holds the installed engines behind a mutex: the list is given, replaced later, or
 * filled once on first use by a discovery callback. Each lookup branches on whether the id is a
 * system version. System ids resolve through Find on a copy of the list, and every other id goes
 * through DownloadFolder.
 */
#include "engines/installations.h"

#include <filesystem>

#include "base/quote.h"
#include "domain/catalogue.h"
#include "engines/support.h"
#include "paths/paths.h"

namespace kelvarion::engines {

bool IsSystemVersion(std::string_view version) { return version.starts_with(kSystemVersionPrefix); }

std::string DisplayVersion(std::string_view version) {
  if (!IsSystemVersion(version)) return std::string(version);
  version.remove_prefix(kSystemVersionPrefix.size());
  // Everything after the prefix up to the first '-' is kept, so "system-15.18-2" gives "15.18".
  // With no '-', find returns npos and substr keeps the whole rest.
  return std::string(version.substr(0, version.find('-')));
}

std::string SeriesOf(const domain::EngineType& engine, std::string_view version) {
  const std::string plain = DisplayVersion(version);
  version = plain;
  const size_t first = version.find('.');
  // The major number alone is the series for PostgreSQL when it has two or more digits. "16.6"
  // gives "16", while "9.6.24" has a one-digit major and falls through to "9.6". A version with no
  // dot is returned whole.
  const bool majorOnly = engine == domain::kPostgreSQL && version.substr(0, first).size() >= 2;
  if (majorOnly || first == std::string_view::npos) return std::string(version.substr(0, first));
  // Searching from first + 1 stops at the second dot, or npos keeps the rest: "10.11.6" gives
  // "10.11" and "8.0" gives "8.0".
  return std::string(version.substr(0, version.find('.', first + 1)));
}

Installations::Installations(std::vector<Installation> list)
    : list_(std::move(list)), known_(true) {}

Installations::Installations(std::function<std::vector<Installation>()> discover)
    : discover_(std::move(discover)) {}

void Installations::Replace(std::vector<Installation> list) {
  base::MutexLock lock(mu_);
  list_ = std::move(list);
  known_ = true;
}

std::vector<Installation> Installations::List() const {
  base::MutexLock lock(mu_);
  if (!known_ && discover_) {
    // An instance on an installed engine is looked up (its server, its folder) from the
    // program's start on, before the supply's discovery has answered, and a command holds
    // that discovery back until it needs the versions offered: the lookup finds out itself.
    list_ = discover_();
    // Set even when discovery finds nothing, so discover_ runs at most once. Other callers wait on
    // mu_ while it runs.
    known_ = true;
  }
  return list_;
}

std::optional<Installation> Installations::Find(const domain::EngineType& engine,
                                                std::string_view id) const {
  // A copy, so that no file-system test runs under the lock.
  const std::vector<Installation> list = List();
  const std::string series = SeriesOf(engine, id);
  const Installation* same = nullptr;
  for (const Installation& in : list) {
    // Entries of other engines, and those whose BinDir no longer exists, are skipped for both the
    // exact and the series match.
    if (in.Engine != engine || !Exists(in.BinDir)) continue;
    // An exact id returns at once wherever it sits. Otherwise the first same-series entry in list
    // order is kept as the fallback.
    if (in.ID == id) return in;
    if (same == nullptr && SeriesOf(engine, in.Version) == series) same = &in;
  }
  if (same != nullptr) return *same;
  return std::nullopt;
}

base::Result<std::string> DownloadFolder(const domain::EngineType& engine,
                                         std::string_view version) {
  // The version is checked as a single safe segment before any path is built from it. The built
  // folder is then checked against the engines root.
  if (!paths::IsSafeSegment(version)) return base::Fail("invalid version " + base::Quote(version));
  std::string folder = paths::EnginePath(engine, version);
  if (auto inside = paths::StaysInside(paths::EnginesRoot(), folder); !inside)
    return base::Fail(inside.error());
  return folder;
}

std::string Installations::EngineFolder(const domain::EngineType& engine,
                                        std::string_view version) const {
  // A downloaded version gives its folder whether or not it exists yet, and a failing
  // DownloadFolder gives an empty string. A system id needs a live installation.
  if (!IsSystemVersion(version)) return DownloadFolder(engine, version).value_or("");
  auto in = Find(engine, version);
  return in ? in->Folder : "";
}

base::Result<std::string> Installations::BinFolder(const domain::EngineType& engine,
                                                   const std::string& version) const {
  if (IsSystemVersion(version)) {
    if (auto in = Find(engine, version)) return in->BinDir;
    return base::Fail(base::Error::NotFound(
        fmt::format("{} {} binaries not found: that installation is no longer on this system",
                    engine, version)));
  }
  auto folder = DownloadFolder(engine, version);
  if (!folder) return base::Fail(folder.error());
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  // An engine missing from the catalogue gets no bin folder, so it fails as not found with no
  // hint.
  std::string dir = facts == nullptr ? "" : FindBinDir(*folder, facts->Server);
  if (dir.empty()) {
    return base::Fail(base::Error::NotFound(
        fmt::format("{} {} binaries not found at {}{}", engine, version, *folder,
                    facts == nullptr ? "" : facts->Server.MissingHint)));
  }
  return dir;
}

std::vector<std::string> Installations::Folders(const domain::EngineType& engine,
                                                const std::string& version) const {
  if (IsSystemVersion(version)) {
    // An installation's programs may be split between bin/ and sbin/ (see ToolIn).
    auto in = Find(engine, version);
    if (!in) return {};
    std::vector<std::string> folders{in->Folder, in->BinDir};
    const std::string name = std::filesystem::path(in->BinDir).filename().string();
    // For BinDir "/usr/lib/pg/bin" the list becomes the installation folder, that bin folder, and
    // the sibling "/usr/lib/pg/sbin". A BinDir with any other name adds no third folder.
    if (name == "bin" || name == "sbin")
      folders.push_back(PathIn(DirOf(in->BinDir), name == "bin" ? "sbin" : "bin"));
    return folders;
  }
  auto folder = DownloadFolder(engine, version);
  // An unsafe or escaping version gives an empty list.
  if (!folder) return {};
  return {*folder};
}

base::Result<std::string> Installations::Executable(const domain::EngineType& engine,
                                                    const std::string& version,
                                                    const std::string& exe) const {
  // The path is returned unchanged; only the check against Folders can fail it.
  if (auto inside = CheckExecutableInside(exe, Folders(engine, version)); !inside)
    return base::Fail(inside.error());
  return exe;
}

}  // namespace kelvarion::engines
