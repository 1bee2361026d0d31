#include "manager/manager.h"

#include <thread>

#include "autostart/autostart.h"
#include "base/log.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;

base::Result<std::shared_ptr<Manager>> Manager::New(std::shared_ptr<EventSink> sink) {
  return New(std::move(sink), DefaultDeps());
}

base::Result<std::shared_ptr<Manager>> Manager::New(std::shared_ptr<EventSink> sink, Deps deps) {
  if (auto st = paths::EnsureDirectories(); !st) return Fail(base::Wrap(st.error(), "ensure directories"));
  auto st = store::Store::Open(paths::AppDataRoot());
  if (!st) return Fail(base::Wrap(st.error(), "open store"));

  std::shared_ptr<Manager> m(new Manager(std::move(*st), std::move(deps), std::move(sink)));
  if (m->deps_.fetchManifest) {
    std::thread([m] { m->refreshManifest(); }).detach();
  }
  m->reconcileOnStartup();
  return m;
}

Manager::Manager(std::unique_ptr<store::Store> store, Deps deps, std::shared_ptr<EventSink> sink)
    : store_(std::move(store)), deps_(std::move(deps)), sink_(std::move(sink)), manifest_(manifest::Default()) {}

Manager::~Manager() = default;

void Manager::SetContext(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sinkMu_);
  sink_ = std::move(sink);
}

void Manager::emit(const std::string& name, domain::Json args) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(sinkMu_);
    sink = sink_;
  }
  if (!sink) return;  // before the shell hands over its handle, events are dropped
  try {
    sink->Emit(name, args);
  } catch (const std::exception& e) {
    base::LogWarn("event emit panic on {}: {}", name, e.what());
  } catch (...) {
    base::LogWarn("event emit panic on {}: {}", name, "unknown failure");
  }
}

void Manager::setStatus(const std::string& id, const domain::InstanceStatus& status, int pid) {
  (void)store_->UpdateStatus(id, status, pid);
  emit("instance:status", domain::Json::array({id, status}));
}

void Manager::refreshManifest() {
  auto fetched = deps_.fetchManifest();
  if (!fetched || !*fetched || !(*fetched)->HasEngines()) return;
  std::lock_guard lock(manifestMu_);
  manifest_ = *fetched;
}

manifest::ManifestPtr Manager::CurrentManifest() const {
  std::lock_guard lock(manifestMu_);
  return manifest_;
}

const engines::engineRunner* Manager::adapter(const domain::EngineType& engine) const {
  const auto it = deps_.adapters.find(engine);
  return it == deps_.adapters.end() ? nullptr : it->second.get();
}

Manager::InstanceHold Manager::holdInstance(const std::string& id) {
  std::shared_ptr<std::binary_semaphore> sem;
  {
    std::lock_guard lock(locksMu_);
    std::erase_if(instanceLocks_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = instanceLocks_[id];
    sem = slot.lock();
    if (!sem) {
      sem = std::make_shared<std::binary_semaphore>(1);
      slot = sem;
    }
  }
  return InstanceHold(std::move(sem));
}

void Manager::reconcileOnStartup() {
  auto list = store_->ListInstances();
  if (!list) return;
  for (const domain::Instance& in : *list) {
    const engines::engineRunner* runner = adapter(in.Engine);
    if (in.Status == domain::kStatusRunning || in.Status == domain::kStatusStarting ||
        in.Status == domain::kStatusStopping) {
      if (runner == nullptr || !runner->IsRunning(in)) {
        (void)store_->UpdateStatus(in.ID, domain::kStatusStopped, 0);
      } else if (in.Status != domain::kStatusRunning) {
        (void)store_->UpdateStatus(in.ID, domain::kStatusRunning, in.PID);
      }
    } else if (in.Status == domain::kStatusStopped) {
      if (runner != nullptr && runner->IsRunning(in)) {
        (void)store_->UpdateStatus(in.ID, domain::kStatusRunning, in.PID);
      }
    } else if (in.Status == domain::kStatusDownloading) {
      if (runner != nullptr && runner->EngineBinPath(in.Version)) {
        if (auto st = runner->Initialize(in); st) {
          (void)store_->UpdateStatus(in.ID, domain::kStatusStopped, 0);
        } else {
          setStatus(in.ID, domain::kStatusError, 0);
          emit("instance:error",
               domain::Json::array({in.ID, "Startup initialization failed: " + st.error().message()}));
        }
      } else {
        setStatus(in.ID, domain::kStatusError, 0);
        emit("instance:error",
             domain::Json::array({in.ID, "Database initialization was interrupted or failed on startup"}));
      }
    }
  }
}

base::Result<std::vector<domain::Instance>> Manager::ListInstances() { return store_->ListInstances(); }

base::Result<domain::Instance> Manager::GetInstance(const std::string& id) { return store_->GetInstance(id); }

base::Result<std::vector<std::string>> Manager::AvailableVersions(const domain::EngineType& engine) {
  if (auto versions = manifest::AvailableVersions(CurrentManifest(), engine); !versions.empty()) {
    return versions;
  }
  if (const engines::engineRunner* runner = adapter(engine)) return runner->AvailableVersions();
  return Fail("unknown engine: " + engine);
}

bool Manager::versionOffered(const domain::EngineType& engine, const std::string& version) const {
  const manifest::ManifestPtr held = CurrentManifest();
  return held && held->LookupPlatformEntry(engine, version).has_value();
}

base::Result<domain::ConnectionDetails> Manager::ConnectionDetails(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return Fail("unknown engine: " + in->Engine);
  return runner->ConnectionDetails(*in);
}

bool Manager::GetLaunchOnLogin() {
  if (auto enabled = autostart::IsEnabled()) return *enabled;
  return store_->GetBoolSetting(store::kSettingLaunchOnLogin);
}

base::Status Manager::SetLaunchOnLogin(bool enabled) {
  if (auto st = enabled ? autostart::Enable() : autostart::Disable(); !st) {
    return Fail(base::Wrap(st.error(), "configure autostart"));
  }
  return store_->SetSetting(store::kSettingLaunchOnLogin, enabled ? "true" : "false");
}

bool Manager::GetOpenInMenuBar() { return store_->GetBoolSetting(store::kSettingOpenInMenuBar); }

base::Status Manager::SetOpenInMenuBar(bool enabled) {
  return store_->SetSetting(store::kSettingOpenInMenuBar, enabled ? "true" : "false");
}

bool Manager::HasShownTrayHint() { return store_->GetBoolSetting(store::kSettingHasShownTrayHint); }

base::Status Manager::SetShownTrayHint(bool shown) {
  return store_->SetSetting(store::kSettingHasShownTrayHint, shown ? "true" : "false");
}

void Manager::Close() { (void)store_->Close(); }

}  // namespace kelvarion::manager
