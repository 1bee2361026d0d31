#include <unistd.h>

#include "downloader/downloader.h"
#include "engines/discovery.h"
#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "manager/manager.h"
#include "process/process.h"

namespace kelvarion::manager {

Deps DefaultDeps() {
  Deps d;
  d.adapters = {
      {"postgresql", std::make_shared<engines::postgres::Adapter>()},
      {"redis", std::make_shared<engines::redis::Adapter>()},
      {"mysql", std::make_shared<engines::mysql::Adapter>()},
      {"mariadb", std::make_shared<engines::mariadb::Adapter>()},
  };
  d.download = [](const manifest::PlatformEntry& entry, const std::string& dest,
                  const ProgressFunc& progress, std::stop_token stop) {
    return downloader::Download(entry.URL, entry.SHA256, dest, progress, std::move(stop));
  };
  d.fetchManifest = [](const std::string& configuredURL) { return manifest::Fetch(configuredURL); };
  d.discover = [] { return engines::Discover(engines::SystemDiscoveryOptions()); };
  d.runsAsRoot = ::geteuid() == 0;
  d.killProcess = [](int pid, const std::string& engineDir) {
    return process::KillIfInside(pid, engineDir);
  };
  d.watchServers = true;
  d.startDetached = [](const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) -> base::Status {
    process::Command cmd{
        argv.front(), {argv.begin() + 1, argv.end()}, env.empty() ? process::Environ() : env, ""};
    if (auto pid = process::Launch(cmd); !pid) return base::Fail(pid.error());
    return base::Ok();
  };
  return d;
}

}  // namespace kelvarion::manager
