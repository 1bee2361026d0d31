// One upgrade (or its pre-flight alone) in progress, and where it keeps its files. Internal to
// package manager.
//
//   <data>.upgrade              the new version's data being built; the data folder once swapped
//   <data>.before-upgrade       the old data, between the swap and the new server's answer
//   <instance folder>/upgrade/  the work folder: the tools' working folder, their servers'
//                               configuration, logs and sockets, a dump
//   <instance folder>/upgrade.json   the mark: from and to, written before any of these is
//                               made and removed last; start-up finishes the upgrade when the
//                               stored version is the new one, else undoes it
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/catalogue.h"
#include "domain/domain.h"
#include "engines/engine.h"
#include "manager/manager.h"

namespace kelvarion::manager {

inline constexpr std::string_view kUpgradeSide = ".upgrade";
inline constexpr std::string_view kBeforeUpgrade = ".before-upgrade";
inline constexpr std::string_view kUpgradeMark = "upgrade.json";
inline constexpr std::string_view kUpgradeFolder = "upgrade";

// "PostgreSQL" for "postgresql": the engine as messages name it.
[[nodiscard]] inline std::string EngineLabel(std::string_view engine) {
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  return std::string(facts != nullptr ? facts->Label : engine);
}

struct Manager::upgradeWork {
  domain::Instance in;  // as stored when the upgrade began
  const engines::engineRunner* runner = nullptr;
  std::string to;          // the version id upgraded to
  bool checkOnly = false;  // the pre-flight alone: nothing is built
  // The data moves to a newer version (not a snapshot's older one put back): the engine's own
  // upgrade step runs once the new server answers.
  bool forward = false;
  std::string side;    // <data>.upgrade
  std::string folder;  // the work folder
  UpgradePlan plan;
  // Reports a phase; `done`/`total` count bytes or steps (0 and 0: no measure).
  std::function<void(const char* phase, int64_t done, int64_t total, std::string message)> report;
};

}  // namespace kelvarion::manager
