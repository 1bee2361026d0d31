#include <future>

#include "base/quote.h"
#include "manager/manager.h"
#include "paths/paths.h"

namespace kelvarion::manager {

using base::Fail;

// One engine download in flight. `err` is written once by the downloading caller before
// `done` fires; waiters read it only after that.
struct Manager::downloadJob {
  domain::EngineType engine;
  std::string version;
  base::Status err;
  std::promise<void> fire;
  std::shared_future<void> done = fire.get_future().share();
};

base::Status Manager::DownloadEngine(const domain::EngineType& engine, const std::string& version) {
  if (!paths::IsSafeSegment(version)) return Fail("invalid version " + base::Quote(version));
  const manifest::ManifestPtr held = CurrentManifest();
  if (!held) return Fail("manifest not loaded; check network connection");
  const std::string key = engine + ":" + version;

  std::shared_ptr<downloadJob> job;
  {
    std::unique_lock lock(dlMu_);
    if (auto it = inFlightDl_.find(key); it != inFlightDl_.end()) {
      std::shared_ptr<downloadJob> running = it->second;
      lock.unlock();
      running->done.wait();
      return running->err;
    }
    job = std::make_shared<downloadJob>();
    job->engine = engine;
    job->version = version;
    inFlightDl_[key] = job;
  }
  // On every way out: leave the table first, then wake the waiters, so a later call
  // starts afresh.
  struct Cleanup {
    Manager* m;
    const std::string& key;
    downloadJob& job;
    ~Cleanup() {
      std::lock_guard lock(m->dlMu_);
      m->inFlightDl_.erase(key);
      job.fire.set_value();
    }
  } cleanup{this, key, *job};

  auto entry = held->LookupPlatformEntry(engine, version);
  if (!entry) {
    job->err = Fail(entry.error());
    emit("download:error", domain::Json::array({engine, version, entry.error().message()}));
    return job->err;
  }
  const std::string dest = paths::EnginePath(engine, version);
  if (auto inside = paths::StaysInside(paths::EnginesRoot(), dest); !inside) {
    job->err = Fail(inside.error());
    emit("download:error", domain::Json::array({engine, version, inside.error().message()}));
    return job->err;
  }
  job->err = deps_.download(*entry, dest, [&](const domain::DownloadProgress& p) {
    domain::DownloadProgress report = p;
    report.Engine = engine;
    report.Version = version;
    emit("download:progress", domain::Json::array({domain::ToJson(report)}));
  });
  if (!job->err) emit("download:error", domain::Json::array({engine, version, job->err.error().message()}));
  return job->err;
}

}  // namespace kelvarion::manager
