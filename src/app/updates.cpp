#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "version/version.h"

namespace kelvarion::app {

void App::emitUpdateProgress(const updater::UpdateProgress& p) {
  if (std::shared_ptr<Shell> s = shell())
    s->Emit("update:progress", domain::Json::array({updater::ToJson(p)}));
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
    (void)updater::DownloadUpdate(
        version::FullVersion(),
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
  // Nothing is stopped for an installer that is missing or that nothing here could open.
  auto package = updater::ReadyUpdatePackage();
  if (!package) return base::Fail(package.error());
  const bool wasQuitting = isQuitting_.exchange(true);  // no question, no hiding to the tray now
  std::shared_ptr<manager::Manager> m;
  {
    std::lock_guard lock(mu_);
    m = mgr_;
  }
  std::vector<std::string> stopped;
  if (m) {
    for (const auto& r : m->StopAllWithResults().results) {
      if (r.Success) stopped.push_back(r.InstanceID);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto st = updater::ApplyUpdate(*package); !st) {
    // Nothing was started, so the program stays as it was before the attempt: its
    // instances run again, and closing the window and the tray behave as usual.
    for (const std::string& id : stopped) {
      if (auto started = m->StartInstance(id); !started) {
        base::LogWarn("restart {} after the failed update: {}", id, started.error().message());
      }
    }
    isQuitting_ = wasQuitting;
    emitUpdateProgress(updater::GetCurrentProgress());
    return st;
  }
  std::thread([self = shared_from_this()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    self->Quit();
  }).detach();
  return base::Ok();
}

}  // namespace kelvarion::app
