// What the benchmarks that drive a whole manager share: one over the data root named by
// KELVARION_DATA_DIR whose manifest is the engine mirror's (scripts/engine-mirror).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "manager/manager.h"

namespace kelvarion::bench {

// A manager with its settings under `configHome` and the manifest of the engine mirror at
// `mirrorRoot`; returns once that manifest has replaced the built-in one (up to 10 s).
[[nodiscard]] base::Result<std::shared_ptr<manager::Manager>> ManagerOnMirror(
    const std::string& mirrorRoot, const std::string& configHome);

// The versions of `engine` the manager offers from the mirror, in the manifest's order
// (engines installed on the machine are offered too, and left out).
[[nodiscard]] std::vector<std::string> MirrorVersions(const manager::Manager& m,
                                                      const std::string& engine);

}  // namespace kelvarion::bench
