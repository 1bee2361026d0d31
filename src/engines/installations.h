// Engine installations already on this machine, and where an engine version's folder and
// server are.
//
// An installed engine (a distribution's package, a build under /usr/local, Homebrew) is
// offered as a version of its own, with an id such as "system-16.6" that is a safe path
// segment. An instance on it has the installation as its engine folder: read-only to this
// program, which never writes, moves or deletes anything there. Every other version's
// folder is the unpacked archive under the engines root.
//
// The installations known are held by an Installations object, filled by whoever
// discovered them (the supply, after each discovery; discovery.h finds them) and shared,
// read-only, with the adapters when they are made. Nothing here discovers anything: a
// holder nobody filled knows no installation, and then only downloaded versions are found.
#pragma once

#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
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

// The folder an engine version's archive is unpacked to, "<engines>/<engine>-<version>":
// the one place that path is made and checked. Fails with "invalid version <quoted>" for a
// version text that is not a safe folder name, and with paths::StaysInside's error when the
// folder, its links followed, lies outside the engines root.
[[nodiscard]] base::Result<std::string> DownloadFolder(const domain::EngineType& engine,
                                                       std::string_view version);

// The installations known to one program run, and the lookups that need them. Safe to use
// from any thread; its mutex is a leaf, held for a copy of the list (or a wait for the first
// one) only.
class Installations {
 public:
  // Knows none until Replace.
  Installations() = default;
  explicit Installations(std::vector<Installation> list);
  // Knows what `discover` finds: run by the first lookup that needs an installation before
  // any Replace, once, as the program's first discovery (which may be held back, or still
  // running) would find it; later Replaces take over.
  explicit Installations(std::function<std::vector<Installation>()> discover);
  Installations(const Installations&) = delete;
  Installations& operator=(const Installations&) = delete;

  // Replaces what is known (the list of a new discovery).
  void Replace(std::vector<Installation> list) EXCLUDES(mu_);
  // What is known; runs the discovery it was made with when nothing is known yet.
  [[nodiscard]] std::vector<Installation> List() const EXCLUDES(mu_);

  // The installation a system version id names: the one with that id, else (the installed
  // package was upgraded since the instance was made) one of the same engine and series.
  // Installations whose server folder is gone do not count.
  [[nodiscard]] std::optional<Installation> Find(const domain::EngineType& engine,
                                                 std::string_view id) const EXCLUDES(mu_);

  // The engine folder of an engine version: the installation for a system version id, else
  // DownloadFolder; empty when there is none.
  [[nodiscard]] std::string EngineFolder(const domain::EngineType& engine,
                                         std::string_view version) const;

  // The folder holding the server executable of an engine version: for a system version id
  // its installation's server folder, failing (not-found) with "<engine> <version> binaries
  // not found: that installation is no longer on this system" when it is gone; else
  // FindBinDir (support.h) on its DownloadFolder with the engine's layout (the catalogue's
  // ServerLayout), failing (not-found) with "<engine> <version> binaries not found at
  // <engine folder>" and the layout's MissingHint. An error means the version is not
  // present: a download is needed.
  [[nodiscard]] base::Result<std::string> BinFolder(const domain::EngineType& engine,
                                                    const std::string& version) const;

  // The folders an engine version's programs may run from: an installed engine's folders
  // (its bin/ and sbin/ both), else its engine folder when the version text is a safe
  // folder name that keeps it inside the engines folder.
  [[nodiscard]] std::vector<std::string> Folders(const domain::EngineType& engine,
                                                 const std::string& version) const;
  // `exe` when CheckExecutableInside (support.h) passes for the engine version's Folders.
  [[nodiscard]] base::Result<std::string> Executable(const domain::EngineType& engine,
                                                     const std::string& version,
                                                     const std::string& exe) const;

 private:
  mutable base::Mutex mu_;
  const std::function<std::vector<Installation>()> discover_;
  mutable std::vector<Installation> list_ GUARDED_BY(mu_);
  mutable bool known_ GUARDED_BY(mu_) = false;
};

}  // namespace kelvarion::engines
