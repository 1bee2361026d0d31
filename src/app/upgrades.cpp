/*
 * App methods for moving an instance to another engine version, each passing its arguments through
 * forward to the manager method of the same name. CheckUpgrade and UpgradeInstance both return an
 * UpgradePlan for the same id and version.
 */
#include "app/app.h"

namespace kelvarion::app {

base::Result<std::vector<std::string>> App::UpgradeVersions(const std::string& id) {
  return forward([&](manager::Manager& m) { return m.UpgradeVersions(id); });
}

base::Result<manager::UpgradePlan> App::CheckUpgrade(const std::string& id,
                                                     const std::string& version) {
  return forward([&](manager::Manager& m) { return m.CheckUpgrade(id, version); });
}

base::Result<manager::UpgradePlan> App::UpgradeInstance(const std::string& id,
                                                        const std::string& version) {
  return forward([&](manager::Manager& m) { return m.UpgradeInstance(id, version); });
}

}  // namespace kelvarion::app
