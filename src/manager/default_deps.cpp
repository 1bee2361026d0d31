/*
 * Builds the production dependencies of the manager: the four engine adapters, sharing one
 * installations list that discovers the machine only when first needed, together with the
 * download, manifest fetch, root check, process kill and detached start. Two helpers answer for
 * system-installed versions alone, and CheckSettingsFor validates settings changes against an
 * engine's managed layer without any installation.
 */
#include <unistd.h>

#include "base/quote.h"
#include "downloader/downloader.h"
#include "engines/discovery.h"
#include "engines/mariadb/mariadb.h"
#include "engines/mysql/mysql.h"
#include "engines/postgres/postgres.h"
#include "engines/redis/redis.h"
#include "manager/manager.h"
#include "process/process.h"

namespace kelvarion::manager {
namespace {

using Adapters = std::map<domain::EngineType, std::shared_ptr<const engines::engineRunner>>;

// The one registry of the engines' adapters, each handed `known`.
Adapters realAdapters(const std::shared_ptr<const engines::Installations>& known) {
  // Keys are the engine type names that instances and adapter lookups use.
  return {
      {"postgresql", std::make_shared<engines::postgres::Adapter>(known)},
      {"redis", std::make_shared<engines::redis::Adapter>(known)},
      {"mysql", std::make_shared<engines::mysql::Adapter>(known)},
      {"mariadb", std::make_shared<engines::mariadb::Adapter>(known)},
  };
}

}  // namespace

std::shared_ptr<const engines::Installations> PresentInstallations(const std::string& version) {
  // Only system versions need discovery; any other version gets an empty list and leaves the
  // machine unscanned.
  if (!engines::IsSystemVersion(version)) return std::make_shared<const engines::Installations>();
  return std::make_shared<const engines::Installations>(
      engines::Discover(engines::SystemDiscoveryOptions()));
}

std::string PresentBinFolder(const domain::EngineType& engine, const std::string& version) {
  auto dir = PresentInstallations(version)->BinFolder(engine, version);
  // An empty string when the engine and version have no known bin folder.
  return dir ? *dir : "";
}

base::Status CheckSettingsFor(const domain::EngineType& engine, const domain::Json& changes) {
  // The user's layer of an engine needs no installation.
  static const Adapters adapters = realAdapters(nullptr);
  const auto it = adapters.find(engine);
  if (it == adapters.end()) return base::Fail("unknown engine " + base::Quote(engine));
  domain::Instance none;
  none.Engine = engine;
  // An instance blank except for its engine is enough to get the layer; no layer means the engine
  // has no per-instance settings.
  const auto layer = it->second->Layer(none);
  if (!layer) return base::Fail(engine + " instances have no settings of their own");
  auto parsed = ParseSettingChanges(changes, layer->Managed, layer->Syntax);
  if (!parsed) return base::Fail(parsed.error());
  return base::Ok();
}

Deps DefaultDeps() {
  Deps d;
  auto discover = [] { return engines::Discover(engines::SystemDiscoveryOptions()); };
  // Looked up before the first discovery (which a command holds back), the machine is
  // looked at then.
  d.installations = std::make_shared<engines::Installations>(discover);
  d.adapters = realAdapters(d.installations);
  d.download = [](const manifest::PlatformEntry& entry, const std::string& dest,
                  const ProgressFunc& progress, std::stop_token stop) {
    return downloader::Download(entry.URL, entry.SHA256, dest, progress, std::move(stop));
  };
  d.fetchManifest = [](const std::string& configuredURL) { return manifest::Fetch(configuredURL); };
  d.discover = discover;
  d.runsAsRoot = ::geteuid() == 0;
  d.killProcess = [](int pid, const std::string& engineDir) {
    return process::KillIfInside(pid, engineDir);
  };
  d.watchServers = true;
  d.startDetached = [](const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) -> base::Status {
    process::Command cmd{
        argv.front(), {argv.begin() + 1, argv.end()}, env.empty() ? process::Environ() : env, ""};
    // Only a launch failure is reported; the process id is dropped and the process is not waited
    // for.
    if (auto pid = process::Launch(cmd); !pid) return base::Fail(pid.error());
    return base::Ok();
  };
  return d;
}

}  // namespace kelvarion::manager
