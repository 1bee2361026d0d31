#include <future>
#include <thread>

#include "base/quote.h"
#include "manager/manager.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;

namespace {
// How often a waiting caller looks whether it was cancelled.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);
}  // namespace

// One engine download in flight. `err` is written once by the download task before `done`
// fires; waiters read it only after that. `waiters` (under supplyMu_) counts the callers still
// waiting; when the last one gives up, `stop` ends the transfer.
struct Manager::downloadJob {
  domain::EngineType engine;
  std::string version;
  base::Status err;
  int waiters = 0;
  std::stop_source stop;
  std::promise<void> fire;
  std::shared_future<void> done = fire.get_future().share();
};

base::Status Manager::DownloadEngine(const domain::EngineType& engine, const std::string& version) {
  return downloadFor(engine, version, nullptr);
}

base::Status Manager::downloadFor(const domain::EngineType& engine, const std::string& version,
                                  const CancelToken* cancel) {
  if (engines::IsSystemVersion(version)) {
    // An installed engine comes from the system's packages; nothing can bring it back here.
    return Fail(fmt::format(
        "{} {} is no longer installed on this system; reinstall it with your package manager",
        engine, version));
  }
  if (!paths::IsSafeSegment(version)) return Fail("invalid version " + base::Quote(version));
  const manifest::ManifestPtr held = CurrentManifest();
  if (!held) return Fail("manifest not loaded; check network connection");
  const std::string key = engine + ":" + version;

  const auto givenUp = [&] {
    return (cancel != nullptr && cancel->Cancelled()) || quitToken_.Cancelled();
  };
  std::shared_ptr<downloadJob> job;
  for (;;) {
    std::shared_ptr<downloadJob> stopping;
    {
      base::MutexLock lock(supplyMu_);
      if (auto it = inFlightDl_.find(key); it == inFlightDl_.end()) {
        job = std::make_shared<downloadJob>();
        job->engine = engine;
        job->version = version;
        job->waiters = 1;
        inFlightDl_[key] = job;
        startDownload(job, key, held);
      } else if (!it->second->stop.stop_requested()) {
        job = it->second;
        ++job->waiters;
      } else {
        stopping = it->second;  // given up by all, still ending: the folder is its own
      }
    }
    if (!stopping) break;
    while (stopping->done.wait_for(kCancelCheck) != std::future_status::ready) {
      if (givenUp()) return Fail("download cancelled");
    }
  }
  // The transfer runs on a task of its own, so that a caller that gives up (its instance
  // is deleted, the program quits) leaves at once while the others keep waiting for it.
  while (job->done.wait_for(kCancelCheck) != std::future_status::ready) {
    if (givenUp()) {
      base::MutexLock lock(supplyMu_);
      if (--job->waiters == 0) job->stop.request_stop();
      return Fail("download cancelled");
    }
  }
  return job->err;
}

void Manager::stopDownloads() {
  base::MutexLock lock(supplyMu_);
  for (auto& [key, job] : inFlightDl_) job->stop.request_stop();
}

void Manager::startDownload(std::shared_ptr<downloadJob> job, const std::string& key,
                            manifest::ManifestPtr held) {
  std::thread([weak = weak_from_this(), job, key, held, download = deps_.download,
               dest = paths::EnginePath(job->engine, job->version)] {
    const auto emitVia = [&weak](const std::string& name, domain::Json args) {
      if (auto self = weak.lock()) self->emit(name, std::move(args));
    };
    auto entry = held->LookupPlatformEntry(job->engine, job->version);
    if (!entry) {
      job->err = Fail(entry.error());
    } else if (auto inside = paths::StaysInside(paths::EnginesRoot(), dest); !inside) {
      job->err = Fail(inside.error());
    } else {
      job->err = download(
          *entry, dest,
          [&](const domain::DownloadProgress& p) {
            domain::DownloadProgress report = p;
            report.Engine = job->engine;
            report.Version = job->version;
            emitVia("download:progress", domain::Json::array({domain::ToJson(report)}));
          },
          job->stop.get_token());
    }
    // A transfer stopped because nobody waits for it any more is no failure to report.
    if (!job->err && !job->stop.stop_requested())
      emitVia("download:error",
              domain::Json::array({job->engine, job->version, job->err.error().message()}));
    // Leave the table first, then wake the waiters, so a later call starts afresh.
    if (auto self = weak.lock()) {
      base::MutexLock lock(self->supplyMu_);
      self->inFlightDl_.erase(key);
    }
    job->fire.set_value();
  }).detach();
}

}  // namespace kelvarion::manager
