#include "supply/supply.h"

#include <thread>

#include "base/log.h"
#include "base/quote.h"

namespace kelvarion::supply {

using base::Fail;

namespace {
// How often a waiting caller asks whether it gave up.
constexpr auto kGiveUpCheck = std::chrono::milliseconds(50);
}  // namespace

// One engine download in flight. `err` is written once by the download task before `done`
// fires; waiters read it only after that. `waiters` (under mu_) counts the callers still
// waiting; when the last one gives up, `stop` ends the transfer.
struct Supply::downloadJob {
  domain::EngineType engine;
  std::string version;
  base::Status err;
  int waiters = 0;
  std::stop_source stop;
  std::promise<void> fire;
  std::shared_future<void> done = fire.get_future().share();
};

std::shared_ptr<Supply> Supply::New(Sources sources, Emit emit,
                                    std::function<std::string()> manifestURL) {
  return std::shared_ptr<Supply>(
      new Supply(std::move(sources), std::move(emit), std::move(manifestURL)));
}

Supply::Supply(Sources sources, Emit emit, std::function<std::string()> manifestURL)
    : sources_(std::move(sources)),
      emit_(std::move(emit)),
      manifestURL_(std::move(manifestURL)),
      manifest_(manifest::Default()),
      installations_(sources_.installations
                         ? sources_.installations
                         : std::make_shared<engines::Installations>(sources_.discover)) {}

Supply::~Supply() { retry_->Close(); }

void Supply::Begin() {
  if (sources_.fetchManifest)
    std::thread([self = shared_from_this()] { self->fetchOrRetry(); }).detach();
  if (sources_.discover) {
    std::thread([self = shared_from_this()] {
      self->discover();
      self->firstDiscoveryDone_.set_value();
    }).detach();
  }
}

void Supply::Refresh() {
  std::thread([self = shared_from_this()] {
    if (self->sources_.fetchManifest && self->fetchFailed_) self->fetchOrRetry();
    if (self->sources_.discover) self->discover();
  }).detach();
}

void Supply::Refetch() {
  if (!sources_.fetchManifest) return;
  std::thread([self = shared_from_this()] { self->fetchOrRetry(); }).detach();
}

void Supply::fetchOrRetry() {
  if (!fetch()) scheduleRetry();
}

bool Supply::fetch() {
  base::MutexLock fetching(fetchMu_);
  auto fetched = sources_.fetchManifest(manifestURL_ ? manifestURL_() : "");
  if (!fetched || !*fetched || !(*fetched)->HasEngines()) {
    fetchFailed_ = true;
    if (!fetched) base::LogWarn("manifest refresh failed: {}", fetched.error().message());
    return false;
  }
  {
    base::MutexLock lock(mu_);
    manifest_ = *fetched;
  }
  fetchFailed_ = false;
  emit_("manifest:refreshed", domain::Json::array());
  return true;
}

void Supply::scheduleRetry() {
  std::shared_ptr<base::Pause> pause = retry_;
  if (!pause->BeginLoop()) return;
  std::thread([pause, weak = weak_from_this(), period = sources_.manifestRetry] {
    while (!pause->Wait(period)) {
      std::shared_ptr<Supply> self = weak.lock();
      const bool again = self && self->fetchFailed_ && !self->fetch();
      self.reset();
      if (!again) break;
    }
    pause->EndLoop();
  }).detach();
}

void Supply::discover() {
  base::MutexLock discovering(discoverMu_);
  // The adapters handed the same holder see the new list at once.
  installations_->Replace(sources_.discover());
  emit_("engines:discovered", domain::Json::array());
}

manifest::ManifestPtr Supply::Manifest() const {
  base::MutexLock lock(mu_);
  return manifest_;
}

std::vector<engines::Installation> Supply::Installed(const domain::EngineType& engine) {
  if (!sources_.discover) return {};
  firstDiscovery_.wait();
  std::vector<engines::Installation> out;
  for (const engines::Installation& in : installations_->List()) {
    if (in.Engine == engine) out.push_back(in);
  }
  return out;
}

std::vector<std::string> Supply::Offered(const domain::EngineType& engine) {
  std::vector<std::string> versions;
  for (const engines::Installation& in : Installed(engine)) versions.push_back(in.ID);
  // A version listed only for other platforms is no build for this one: it would fail at
  // its download, so it is not offered.
  for (std::string& v : manifest::Builds(Manifest(), engine)) versions.push_back(std::move(v));
  return versions;
}

std::shared_ptr<const engines::Installations> Supply::Known() const { return installations_; }

base::Result<std::string> Supply::BinFolder(const domain::EngineType& engine,
                                            const std::string& version) const {
  return installations_->BinFolder(engine, version);
}

std::string Supply::EngineFolder(const domain::EngineType& engine,
                                 const std::string& version) const {
  return installations_->EngineFolder(engine, version);
}

base::Status Supply::Download(const domain::EngineType& engine, const std::string& version,
                              const std::function<bool()>& givenUp) {
  if (engines::IsSystemVersion(version)) {
    // An installed engine comes from the system's packages; nothing can bring it back here.
    return Fail(fmt::format(
        "{} {} is no longer installed on this system; reinstall it with your package manager",
        engine, version));
  }
  auto dest = engines::DownloadFolder(engine, version);
  if (!dest) return Fail(dest.error());
  const manifest::ManifestPtr held = Manifest();
  if (!held) return Fail("manifest not loaded; check network connection");
  const std::string key = engine + ":" + version;

  std::shared_ptr<downloadJob> job;
  for (;;) {
    std::shared_ptr<downloadJob> stopping;
    {
      base::MutexLock lock(mu_);
      if (auto it = inFlight_.find(key); it == inFlight_.end()) {
        job = std::make_shared<downloadJob>();
        job->engine = engine;
        job->version = version;
        job->waiters = 1;
        inFlight_[key] = job;
        startDownload(job, key, held, *dest);
      } else if (!it->second->stop.stop_requested()) {
        job = it->second;
        ++job->waiters;
      } else {
        stopping = it->second;  // given up by all, still ending: the folder is its own
      }
    }
    if (!stopping) break;
    while (stopping->done.wait_for(kGiveUpCheck) != std::future_status::ready) {
      if (givenUp()) return Fail("download cancelled");
    }
  }
  // The transfer runs on a task of its own, so that a caller that gives up (its instance
  // is deleted, the program quits) leaves at once while the others keep waiting for it.
  while (job->done.wait_for(kGiveUpCheck) != std::future_status::ready) {
    if (givenUp()) {
      base::MutexLock lock(mu_);
      if (--job->waiters == 0) job->stop.request_stop();
      return Fail("download cancelled");
    }
  }
  return job->err;
}

void Supply::StopDownloads() {
  base::MutexLock lock(mu_);
  for (auto& [key, job] : inFlight_) job->stop.request_stop();
}

void Supply::startDownload(const std::shared_ptr<downloadJob>& job, const std::string& key,
                           const manifest::ManifestPtr& held, const std::string& dest) {
  std::thread([weak = weak_from_this(), job, key, held, dest, download = sources_.download,
               emit = emit_] {
    auto entry = held->LookupPlatformEntry(job->engine, job->version);
    if (!entry) {
      job->err = Fail(entry.error());
    } else {
      job->err = download(
          *entry, dest,
          [&](const domain::DownloadProgress& p) {
            domain::DownloadProgress report = p;
            report.Engine = job->engine;
            report.Version = job->version;
            emit("download:progress", domain::Json::array({domain::ToJson(report)}));
          },
          job->stop.get_token());
    }
    // A transfer stopped because nobody waits for it any more is no failure to report.
    if (!job->err && !job->stop.stop_requested())
      emit("download:error",
           domain::Json::array({job->engine, job->version, job->err.error().message()}));
    // Leave the table first, then wake the waiters, so a later call starts afresh.
    if (auto self = weak.lock()) {
      base::MutexLock lock(self->mu_);
      self->inFlight_.erase(key);
    }
    job->fire.set_value();
  }).detach();
}

}  // namespace kelvarion::supply
