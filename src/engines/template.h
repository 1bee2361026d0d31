// Initialised data folders kept per engine version, so that a new instance is a copy of one
// rather than a fresh initialisation.
//
// A template is an engine version's data folder as its initialisation leaves it, for one set
// of initialisation settings (user, authentication, ...), kept in that version's folder in
// the data root:
//   <engines>/<engine>-<version>/.templates/<settings>/data       the data folder
//   <engines>/<engine>-<version>/.templates/<settings>/complete   the mark, written last
// An installed engine ("system-16.6") has no folder in the data root; its templates are
// kept in <engines>/.templates/<engine>-<version>/<settings>, and nothing is ever written
// into an installation. Removing an engine version's folder removes its templates with it.
//
// The mark records the SHA-256 of the server executable that made the template and how many
// entries and bytes its data folder holds. A template without a mark, with another server's
// digest, or whose copy does not come to the marked size, is built again and never used. A
// template is built in a folder of its own and renamed into place whole: two creations at
// once never build into the same folder, and the one whose rename loses uses the winner's.
//
// Stateless; callable from any thread, and from several processes at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "domain/domain.h"
#include "engines/copy_tree.h"

namespace kelvarion::engines {

struct TemplateKey {
  domain::EngineType engine;
  std::string version;    // the version id instances store
  std::string settings;   // names the initialisation settings; made a folder name
  std::string serverExe;  // the server executable: its digest tells engine builds apart
  // The engine folder the tools run from (Installations::EngineFolder): a build cut short
  // may still have one of them busy, which is ended.
  std::string engineDir;
};

// Fills the folder it is given (present, empty, of the data folder's mode) with a freshly
// initialised data folder, with the engine's own tools.
using BuildDataFolder = std::function<base::Status(const std::string& dir)>;

// The template folder of `key`; empty when the version text cannot name a folder in the
// engines folder (then no template is kept).
[[nodiscard]] std::string TemplateDir(const TemplateKey& key);

// Makes `dest` (absent; its parent present) an initialised data folder of mode `dataMode`:
// a copy of the template of `key`, which `build` makes first when it is missing, incomplete
// or another build's (that creation pays for the initialisation once). Without a place for
// templates (a version text that names no folder, a template folder that cannot be made or
// written), `build` fills `dest` itself. On failure `dest` is absent and the error is the
// build's or the copy's.
[[nodiscard]] base::Status InitializeFromTemplate(const TemplateKey& key, const std::string& dest,
                                                  mode_t dataMode, const BuildDataFolder& build);

}  // namespace kelvarion::engines
