// The manager's side of the engine supply (supply/supply.h): the versions offered, the
// downloads, the manifest's address, and why an engine cannot be offered.
#include "base/strings.h"
#include "domain/catalogue.h"
#include "manager/manager.h"

namespace kelvarion::manager {

using base::Fail;

namespace {

// The settings key of the manifest address chosen in the page; "" is the default.
constexpr const char* kSettingManifestURL = "manifest_url";

// Falls back to the raw engine name when the catalogue has no entry for it.
std::string engineLabel(const domain::EngineType& engine) {
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  return facts == nullptr ? engine : std::string(facts->Label);
}

}  // namespace

void Manager::RefreshEngines() { supply_->Refresh(); }

base::Status Manager::DownloadEngine(const domain::EngineType& engine, const std::string& version) {
  return downloadFor(engine, version, nullptr);
}

// The supply's download is given a predicate that is true once the caller's token or the program's
// quit token is cancelled.
base::Status Manager::downloadFor(const domain::EngineType& engine, const std::string& version,
                                  const CancelToken* cancel) {
  return supply_->Download(engine, version, [&] {
    return (cancel != nullptr && cancel->Cancelled()) || quitToken_.Cancelled();
  });
}

base::Result<std::vector<std::string>> Manager::AvailableVersions(
    const domain::EngineType& engine) {
  if (adapter(engine) == nullptr) return Fail("unknown engine: " + engine);
  return supply_->Offered(engine);
}

std::string Manager::UnavailableReason(const domain::EngineType& engine) {
  const std::string label = engineLabel(engine);
  // Checked before any versions are looked up, so a root refusal wins over a missing build.
  if (deps_.runsAsRoot && domain::RefusesRoot(engine)) {
    return label +
           " does not run as root: start Kelvarion as an ordinary user, or give its servers one "
           "with --as USER (or KELVARION_RUN_AS)";
  }
  auto versions = AvailableVersions(engine);
  // An empty string means the engine can be offered; a failed version lookup gives its own message
  // as the reason.
  if (!versions) return versions.error().message();
  if (versions->empty()) {
    return "No " + label + " build for this system: install " + label +
           " server with your package manager, or set a mirror";
  }
  return "";
}

std::map<domain::EngineType, std::string> Manager::EngineAvailability() {
  std::map<domain::EngineType, std::string> out;
  // One entry for each registered adapter, available ones mapped to "".
  for (const auto& [engine, runner] : deps_.adapters) out[engine] = UnavailableReason(engine);
  return out;
}

std::string Manager::GetManifestURL() { return store_->GetSetting(kSettingManifestURL, ""); }

base::Status Manager::SetManifestURL(const std::string& raw) {
  // Surrounding spaces are trimmed; an empty address is accepted and means the default.
  const std::string url = base::TrimSpace(raw);
  if (!url.empty() && !url.starts_with("https://") && !url.starts_with("http://") &&
      !url.starts_with("file://")) {
    return Fail("the manifest address must start with https://, http:// or file://");
  }
  if (auto st = store_->SetSetting(kSettingManifestURL, url); !st) return st;
  // Fetches the manifest again only after the new address is saved.
  supply_->Refetch();
  return base::Ok();
}

}  // namespace kelvarion::manager
