// Work in flight that can be called off: creation jobs (their download wait and their
// initialisation), health waits and download waits. A delete cancels its instance's
// creation; a quit cancels everything and lets no new server be launched.
#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "manager/manager.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;

// How often a cancelling caller looks again for the job's tools while it waits for the job.
constexpr auto kCancelRetry = std::chrono::milliseconds(50);

}  // namespace

std::shared_ptr<Manager::creationWork> Manager::beginCreation(const std::string& id) {
  auto work = std::make_shared<creationWork>();
  base::MutexLock lock(mu_);
  creating_[id] = work;
  return work;
}

void Manager::endCreation(const std::string& id) {
  base::MutexLock lock(mu_);
  creating_.erase(id);
}

std::shared_ptr<Manager::creationWork> Manager::findCreation(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = creating_.find(id);
  return it == creating_.end() ? nullptr : it->second;
}

bool Manager::cancelled(const creationWork& work) const {
  return work.token.Cancelled() || quitToken_.Cancelled();
}

void Manager::endToolsOf(const std::string& id) {
  // The engine's initialisation tools are children of this process and name the instance's
  // folder, which holds the instance's id, in their arguments.
  (void)process::KillChildrenNaming(paths::InstancePath(id));
}

Manager::InstanceHold Manager::holdCancellingCreation(const std::string& id) {
  std::shared_ptr<creationWork> work = findCreation(id);
  if (!work) return holdInstance(id);
  work->token.Cancel();
  for (;;) {
    if (auto hold = tryHoldInstance(id, kCancelRetry)) return std::move(*hold);
    endToolsOf(id);
  }
}

base::Status Manager::RetryDownload(const std::string& id) {
  {
    InstanceHold hold = holdInstance(id);
    auto in = store_->GetInstance(id);
    if (!in) return base::Fail(in.error());
    const engines::engineRunner* runner = adapter(in->Engine);
    if (runner == nullptr) return base::Fail("unknown engine: " + in->Engine);
    if (in->Status != domain::kStatusError) {
      return base::Fail(fmt::format("instance {} has no failed download to retry", in->Name));
    }
    std::error_code ec;
    if (!fs::exists(in->DataDir, ec)) {
      if (quitToken_.Cancelled()) return base::Fail("the program is quitting");
      (void)store_->SetLastError(id, "");
      setStatus(id, domain::kStatusDownloading, 0);
      const bool needsDownload = !supply_->BinFolder(in->Engine, in->Version).has_value();
      std::thread([self = shared_from_this(), in = *in, runner, needsDownload, h = std::move(hold),
                   work = beginCreation(id)]() mutable {
        self->creationJob(std::move(in), runner, needsDownload, std::move(h), std::move(work));
      }).detach();
      return base::Ok();
    }
  }
  return StartInstance(id);
}

void Manager::BeginQuit() {
  quitToken_.Cancel();
  supply_->StopDownloads();
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, work] : creating_) {
      work->token.Cancel();
      ids.push_back(id);
    }
  }
  for (const std::string& id : ids) endToolsOf(id);
}

void Manager::drainLifecycleOps() {
  auto list = store_->ListInstances();
  if (!list) return;
  for (const domain::Instance& in : *list) {
    // Waits for the operation in progress on it, if any, to end: a start that launched a
    // server before the quit then shows in the listing that follows.
    const InstanceHold hold = holdCancellingCreation(in.ID);
  }
}

}  // namespace kelvarion::manager
