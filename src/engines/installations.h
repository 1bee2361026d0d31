// Engine installations already on this machine, and where an engine version's folder is.
//
// An installed engine (a distribution's package, a build under /usr/local, Homebrew) is
// offered as a version of its own, with an id such as "system-16.6" that is a safe path
// segment. An instance on it has the installation as its engine folder: read-only to this
// program, which never writes, moves or deletes anything there. Every other version's
// folder is the unpacked archive under the engines root.
//
// The table of known installations is process-wide: discovery (discovery.h) fills it, the
// adapters read it through EngineFolder and LocateBinDir. It is filled by a first
// discovery of the real system when it is read before anything was published. Safe to use
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::engines {

// One installation of an engine found on the machine.
struct Installation {
  domain::EngineType Engine;
  std::string Version;  // as its server's --version says, e.g. "15.18"
  std::string ID;       // the version id instances store, e.g. "system-15.18"
  std::string BinDir;   // the folder of its server executable
  std::string Folder;   // the installation: its instances' engine folder
};

inline constexpr std::string_view kSystemVersionPrefix = "system-";

// Whether a version id names an installed engine rather than a manifest version.
[[nodiscard]] bool IsSystemVersion(std::string_view version);

// The version as the user reads it in a name: "system-15.18" and "system-15.18-2" give
// "15.18"; any other version is given back unchanged.
[[nodiscard]] std::string DisplayVersion(std::string_view version);

// The series within which data folders stay compatible: PostgreSQL (10 and later) its
// major number, the other engines major.minor. "system-15.18" and "15.18" both give "15".
[[nodiscard]] std::string SeriesOf(const domain::EngineType& engine, std::string_view version);

// Replaces the table of known installations.
void PublishInstallations(std::vector<Installation> list);
// The known installations; discovers the real system once when nothing was published yet.
[[nodiscard]] std::vector<Installation> KnownInstallations();

// The installation a system version id names: the one with that id, else (the installed
// package was upgraded since the instance was made) one of the same engine and series.
// Installations whose server folder is gone do not count.
[[nodiscard]] std::optional<Installation> FindInstallation(const domain::EngineType& engine,
                                                           std::string_view id);

// The folder an engine version's archive is unpacked to, "<engines>/<engine>-<version>":
// the one place that path is made and checked. Fails with "invalid version <quoted>" for a
// version text that is not a safe folder name, and with paths::StaysInside's error when the
// folder, its links followed, lies outside the engines root.
[[nodiscard]] base::Result<std::string> DownloadFolder(const domain::EngineType& engine,
                                                       std::string_view version);

// The engine folder of an engine version: the installation for a system version id, else
// DownloadFolder; empty when there is none.
[[nodiscard]] std::string EngineFolder(const domain::EngineType& engine, std::string_view version);

}  // namespace kelvarion::engines
