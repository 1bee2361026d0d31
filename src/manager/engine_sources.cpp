// Where the manager's engine versions come from: the release manifest (refreshed, and
// retried while the last refresh failed) and the engines installed on the machine
// (discovered in the background). Also why an engine cannot be offered.
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "domain/catalogue.h"
#include "manager/manager.h"

namespace kelvarion::manager {

using base::Fail;

namespace {

// The settings key of the manifest address chosen in the page; "" is the default.
constexpr const char* kSettingManifestURL = "manifest_url";

std::string engineLabel(const domain::EngineType& engine) {
  const domain::EngineFacts* facts = domain::FindEngine(engine);
  return facts == nullptr ? engine : std::string(facts->Label);
}

}  // namespace

bool Manager::refreshManifest() {
  base::MutexLock fetching(fetchMu_);
  auto fetched = deps_.fetchManifest(store_->GetSetting(kSettingManifestURL, ""));
  if (!fetched || !*fetched || !(*fetched)->HasEngines()) {
    manifestFailed_ = true;
    if (!fetched) base::LogWarn("manifest refresh failed: {}", fetched.error().message());
    return false;
  }
  {
    base::MutexLock lock(supplyMu_);
    manifest_ = *fetched;
  }
  manifestFailed_ = false;
  emit("manifest:refreshed", domain::Json::array());
  return true;
}

void Manager::scheduleManifestRetry() {
  std::shared_ptr<RetryTimer> timer = retry_;
  {
    base::MutexLock lock(timer->mu);
    if (timer->running || timer->closed) return;
    timer->running = true;
  }
  std::thread([timer, weak = weak_from_this(), period = deps_.manifestRetry] {
    base::MutexLock lock(timer->mu);
    while (!timer->WaitClosed(lock, period)) {
      lock.Unlock();
      std::shared_ptr<Manager> m = weak.lock();
      const bool again = m && m->manifestFailed_ && !m->refreshManifest();
      m.reset();
      lock.Lock();
      if (!again) break;
    }
    timer->running = false;
  }).detach();
}

void Manager::discoverEngines() {
  base::MutexLock discovering(discoverMu_);
  std::vector<engines::Installation> found = deps_.discover();
  engines::PublishInstallations(found);
  {
    base::MutexLock lock(supplyMu_);
    installed_ = std::move(found);
  }
  emit("engines:discovered", domain::Json::array());
}

std::vector<engines::Installation> Manager::installed(const domain::EngineType& engine) {
  if (!deps_.discover) return {};
  firstDiscovery_.wait();
  base::MutexLock lock(supplyMu_);
  std::vector<engines::Installation> out;
  for (const engines::Installation& in : installed_) {
    if (in.Engine == engine) out.push_back(in);
  }
  return out;
}

void Manager::RefreshEngines() {
  std::thread([self = shared_from_this()] {
    if (self->deps_.fetchManifest && self->manifestFailed_ && !self->refreshManifest()) {
      self->scheduleManifestRetry();
    }
    if (self->deps_.discover) self->discoverEngines();
  }).detach();
}

base::Result<std::vector<std::string>> Manager::AvailableVersions(
    const domain::EngineType& engine) {
  if (adapter(engine) == nullptr) return Fail("unknown engine: " + engine);
  std::vector<std::string> versions;
  for (const engines::Installation& in : installed(engine)) versions.push_back(in.ID);
  // A version listed only for other platforms is no build for this one: it would fail at
  // its download, so it is not offered.
  for (std::string& v : manifest::Builds(CurrentManifest(), engine))
    versions.push_back(std::move(v));
  return versions;
}

std::string Manager::UnavailableReason(const domain::EngineType& engine) {
  const std::string label = engineLabel(engine);
  if (deps_.runsAsRoot && domain::RefusesRoot(engine)) {
    return label +
           " does not run as root: start Kelvarion as an ordinary user, or give its servers one "
           "with --as USER (or KELVARION_RUN_AS)";
  }
  auto versions = AvailableVersions(engine);
  if (!versions) return versions.error().message();
  if (versions->empty()) {
    return "No " + label + " build for this system: install " + label +
           " server with your package manager, or set a mirror";
  }
  return "";
}

std::map<domain::EngineType, std::string> Manager::EngineAvailability() {
  std::map<domain::EngineType, std::string> out;
  for (const auto& [engine, runner] : deps_.adapters) out[engine] = UnavailableReason(engine);
  return out;
}

std::string Manager::GetManifestURL() { return store_->GetSetting(kSettingManifestURL, ""); }

base::Status Manager::SetManifestURL(const std::string& raw) {
  const std::string url = base::TrimSpace(raw);
  if (!url.empty() && !url.starts_with("https://") && !url.starts_with("http://") &&
      !url.starts_with("file://")) {
    return Fail("the manifest address must start with https://, http:// or file://");
  }
  if (auto st = store_->SetSetting(kSettingManifestURL, url); !st) return st;
  if (deps_.fetchManifest) {
    std::thread([self = shared_from_this()] {
      if (!self->refreshManifest()) self->scheduleManifestRetry();
    }).detach();
  }
  return base::Ok();
}

}  // namespace kelvarion::manager
