/*
 * Builds the manager and holds its shared plumbing. New ensures the data root's folders, opens the
 * store, wires the engine supply to the manager through weak pointers, then runs the start-up
 * steps in a fixed order. Events reach the sink through emit, which copies the sink under mu_ and
 * calls it outside the lock. Per-instance holds come from a table of weak semaphores that is
 * pruned on every lookup. The settings calls pass through to the store.
 */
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
  if (auto st = paths::EnsureDirectories(); !st)
    return Fail(base::Wrap(st.error(), "ensure directories"));
  auto st = store::Store::Open(paths::AppDataRoot());
  if (!st) return Fail(base::Wrap(st.error(), "open store"));

  // The constructor is private, so make_shared cannot reach it. The supply's callbacks capture
  // only a weak pointer, so they never keep the manager alive. Once the manager is gone, an event
  // is dropped and the manifest address reads as empty.
  std::shared_ptr<Manager> m(new Manager(std::move(*st), std::move(deps), std::move(sink)));
  std::weak_ptr<Manager> weak = m;
  m->supply_ = supply::Supply::New(
      {m->deps_.download, m->deps_.fetchManifest, m->deps_.manifestRetry, m->deps_.discover,
       m->deps_.installations},
      [weak](const std::string& name, domain::Json args) {
        if (auto self = weak.lock()) self->emit(name, std::move(args));
      },
      [weak] {
        auto self = weak.lock();
        return self ? self->GetManifestURL() : std::string();
      });
  // These steps run in this order on the new manager before New returns. startLogKeeper's first
  // trim of running instances' logs therefore happens during New, ahead of reconciliation.
  m->supply_->Begin();
  m->startExitWatch();
  m->recoverUpgrades();
  m->startLogKeeper();
  m->recoverSnapshotWork();
  m->reconcileOnStartup();
  m->watchRunningServers();
  return m;
}

Manager::Manager(std::unique_ptr<store::Store> store, Deps deps, std::shared_ptr<EventSink> sink)
    : store_(std::move(store)), deps_(std::move(deps)), sink_(std::move(sink)) {}

// Closing the pause wakes the log keeper's thread and ends it. That thread holds only the Pause
// and a weak pointer, so it may outlive the manager.
Manager::~Manager() { logKeeper_->Close(); }

void Manager::SetContext(std::shared_ptr<EventSink> sink) {
  base::MutexLock lock(mu_);
  sink_ = std::move(sink);
}

void Manager::emit(const std::string& name, domain::Json args) {
  std::shared_ptr<EventSink> sink;
  {
    base::MutexLock lock(mu_);
    sink = sink_;
  }
  if (!sink) return;  // before the shell hands over its handle, events are dropped
  // Any throw from the sink is logged and swallowed, so a failing sink cannot end the caller's
  // operation.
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
  watchServer(id, status, pid);
  emit("instance:status", domain::Json::array({id, status}));
}

void Manager::failStatus(const std::string& id, const domain::InstanceStatus& status,
                         const std::string& message) {
  // The reason first: whoever reads the failed status finds its reason with it.
  (void)store_->SetLastError(id, message);
  (void)store_->UpdateStatus(id, status, 0);
  emit("instance:status", domain::Json::array({id, status}));
  emit("instance:error", domain::Json::array({id, message}));
}

manifest::ManifestPtr Manager::CurrentManifest() const { return supply_->Manifest(); }

const engines::engineRunner* Manager::adapter(const domain::EngineType& engine) const {
  const auto it = deps_.adapters.find(engine);
  return it == deps_.adapters.end() ? nullptr : it->second.get();
}

Manager::InstanceHold Manager::holdInstance(const std::string& id) {
  return InstanceHold(instanceLock(id));
}

std::optional<Manager::InstanceHold> Manager::tryHoldInstance(const std::string& id,
                                                              std::chrono::milliseconds wait) {
  return InstanceHold::TryFor(instanceLock(id), wait);
}

// Every caller naming the same id gets the same semaphore for as long as some hold keeps it.
// Example: two holds on "a" share one semaphore. Once both are destroyed the weak entry expires,
// it is erased on the next call, and a fresh semaphore with count 1 takes its place.
std::shared_ptr<std::binary_semaphore> Manager::instanceLock(const std::string& id) {
  std::shared_ptr<std::binary_semaphore> sem;
  {
    base::MutexLock lock(mu_);
    std::erase_if(instanceLocks_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = instanceLocks_[id];
    sem = slot.lock();
    if (!sem) {
      sem = std::make_shared<std::binary_semaphore>(1);
      slot = sem;
    }
  }
  return sem;
}

void Manager::reconcileOnStartup() {
  auto list = store_->ListInstances();
  if (!list) return;
  for (const domain::Instance& in : *list) {
    const engines::engineRunner* runner = adapter(in.Engine);
    // An instance left "downloading" is initialised again only when its adapter is known and its
    // binaries are present. Otherwise it is marked as an error.
    if (in.Status != domain::kStatusDownloading) {
      reconcileServer(in, runner);
    } else {
      if (runner != nullptr && supply_->BinFolder(in.Engine, in.Version)) {
        reinitialise(in, runner);
      } else {
        failStatus(in.ID, domain::kStatusError,
                   "Database initialization was interrupted or failed on startup");
      }
    }
  }
}

// An interrupted creation is initialised again in the background, with the creation
// job's events, so that start-up does not wait for the engine's tools.
void Manager::reinitialise(const domain::Instance& in, const engines::engineRunner* runner) {
  // The hold is taken on this thread before the job's thread starts, so no other lifecycle
  // operation can come between them. It moves into the thread, and shared_from_this keeps the
  // manager alive while the job runs.
  InstanceHold hold = holdInstance(in.ID);
  std::thread([self = shared_from_this(), in, runner, h = std::move(hold),
               work = beginCreation(in.ID)]() mutable {
    self->creationJob(std::move(in), runner, false, std::move(h), std::move(work),
                      "Startup initialization failed: ");
  }).detach();
}

base::Result<std::vector<domain::Instance>> Manager::ListInstances() {
  return store_->ListInstances();
}

base::Result<domain::Instance> Manager::GetInstance(const std::string& id) {
  return store_->GetInstance(id);
}

base::Result<domain::ConnectionDetails> Manager::ConnectionDetails(const std::string& id) {
  auto in = store_->GetInstance(id);
  if (!in) return Fail(in.error());
  const engines::engineRunner* runner = adapter(in->Engine);
  if (runner == nullptr) return Fail("unknown engine: " + in->Engine);
  return runner->ConnectionDetails(*in);
}

bool Manager::GetLaunchOnLogin() {
  // The real autostart state wins. The stored setting is used only when that state cannot be read.
  if (auto enabled = autostart::IsEnabled()) return *enabled;
  return store_->GetBoolSetting(store::kSettingLaunchOnLogin);
}

base::Status Manager::SetLaunchOnLogin(bool enabled) {
  // Autostart is changed first. The setting is stored only when that change succeeded.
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

void Manager::FinishDiskWork() { background_.WaitAll(); }

void Manager::Close() {
  // The pending disk work is waited for before the store is closed.
  closing_ = true;
  FinishDiskWork();
  (void)store_->Close();
}

}  // namespace kelvarion::manager
