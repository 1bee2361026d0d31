#include <thread>

#include "app/app.h"
#include "version/version.h"

namespace kelvarion::app {

void App::emitUpdateProgress(const updater::UpdateProgress& p) {
  if (std::shared_ptr<Shell> s = shell()) s->Emit("update:progress", domain::Json::array({updater::ToJson(p)}));
}

base::Result<updater::ReleaseInfoPtr> App::CheckForUpdates() {
  auto info = updater::CheckForUpdates(version::FullVersion());
  if (!info) return info;
  if ((*info)->HasUpdate) {
    // An installer fetched in an earlier run can be installed without downloading again.
    if (auto ready = updater::CheckDownloadedPackage(*info)) emitUpdateProgress(*ready);
  }
  return info;
}

void App::DownloadUpdate() {
  std::thread([self = shared_from_this()] {
    (void)updater::DownloadUpdate(version::FullVersion(),
                                  [&self](const updater::UpdateProgress& p) { self->emitUpdateProgress(p); });
  }).detach();
}

updater::UpdateProgress App::GetUpdateProgress() {
  updater::UpdateProgress current = updater::GetCurrentProgress();
  if (current.Phase == updater::kPhaseIdle) {
    if (updater::ReleaseInfoPtr info = updater::GetCachedReleaseInfo(); info && info->HasUpdate) {
      if (auto ready = updater::CheckDownloadedPackage(info)) return *ready;
    }
  }
  return current;
}

base::Status App::InstallUpdate() {
  isQuitting_ = true;  // no confirmation and no hiding to the tray may intervene now
  std::shared_ptr<manager::Manager> m;
  {
    std::lock_guard lock(mu_);
    m = mgr_;
  }
  if (m) (void)m->StopAllWithResults();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto st = updater::ApplyUpdate(); !st) return st;
  std::thread([self = shared_from_this()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    self->Quit();
  }).detach();
  return base::Ok();
}

}  // namespace kelvarion::app
