// Where engines come from: the release manifest held (the built-in copy until a fetch
// succeeds, fetched again while the last fetch failed), the engines installed on this
// machine (found by the discovery it is given, in the background, and put in the
// engines::Installations it holds, which the adapters are handed), the versions offered
// for an engine, where a version's folder and server are, and the engine downloads in
// flight, each shared by every caller that waits for it. The folders are computed and
// checked in one place, engines/installations.h; a download goes to DownloadFolder.
//
// Events (through the Emit it is given, never with a lock held): "manifest:refreshed" after
// a fetch replaced the manifest, "engines:discovered" after each discovery,
// "download:progress" [DownloadProgress] while a download runs, "download:error" [engine,
// version, message] when one fails.
//
// Threads: every method may be called from any thread; background work holds the supply
// alive only through weak references. Locks, in the order taken: fetchMu_ (one fetch at a
// time) or discoverMu_ (one discovery at a time), each held across its slow work and never
// both; then mu_ (the tables), held for a few table operations only, never across a call
// out (an event, a fetch, a discovery, a download) or a wait. The installations' own mutex
// is a leaf. A caller may hold locks of its own when it calls in: the supply's come after
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/pause.h"
#include "base/thread_annotations.h"
#include "domain/domain.h"
#include "engines/installations.h"
#include "manifest/manifest.h"

namespace kelvarion::supply {

// Reports of an engine download: phase, bytes done, bytes total, message, percent.
using ProgressFunc = std::function<void(const domain::DownloadProgress&)>;
// Downloads and unpacks one archive into `dest`, verifying its digest; gives up soon after
// `stop` is asked for (nobody waits for the download any more, or the program quits).
using DownloadFunc =
    std::function<base::Status(const manifest::PlatformEntry& entry, const std::string& dest,
                               const ProgressFunc& progress, std::stop_token stop)>;

// The parts that reach outside the process, so that tests can put fakes in their place.
struct Sources {
  DownloadFunc download;
  // The manifest fetch, given the address chosen in the settings ("" = the default);
  // nullptr: the built-in copy is all there is.
  std::function<base::Result<manifest::ManifestPtr>(const std::string& configuredURL)>
      fetchManifest;
  // How long after a failed fetch the next one is tried.
  std::chrono::milliseconds manifestRetry{std::chrono::minutes(10)};
  // Finds the engines installed on the machine; nullptr: none are offered.
  std::function<std::vector<engines::Installation>()> discover;
  // Where each discovery's installations are put: the holder the adapters made for this
  // supply were handed. nullptr: one of its own.
  std::shared_ptr<engines::Installations> installations;
};

// Where the supply's events go.
using Emit = std::function<void(const std::string& name, domain::Json args)>;

class Supply : public std::enable_shared_from_this<Supply> {
 public:
  // `manifestURL` gives the address chosen in the settings at each fetch. Nothing is
  // fetched or discovered before Begin.
  [[nodiscard]] static std::shared_ptr<Supply> New(Sources sources, Emit emit,
                                                   std::function<std::string()> manifestURL);
  Supply(const Supply&) = delete;
  Supply& operator=(const Supply&) = delete;
  // Ends the retries; downloads in flight run on, their waiters still waiting.
  ~Supply();

  // The first fetch and the first discovery, each on a thread of its own.
  void Begin();
  // A fetch when the last one failed, and a discovery, in the background (the page's
  // "refresh").
  void Refresh();
  // A fetch now in the background (the address changed).
  void Refetch();

  // The manifest held now: never empty.
  [[nodiscard]] manifest::ManifestPtr Manifest() const EXCLUDES(mu_);
  // The installations of `engine` from the last discovery; waits for the first one to end.
  [[nodiscard]] std::vector<engines::Installation> Installed(const domain::EngineType& engine)
      EXCLUDES(mu_);
  // The versions offered for `engine`: the installed ones' ids first, then the manifest's
  // builds for this platform in its order (one pass over the manifest).
  [[nodiscard]] std::vector<std::string> Offered(const domain::EngineType& engine) EXCLUDES(mu_);

  // The installations the last discovery found (none before the first one ends), to hand to
  // adapters; it changes as discoveries end.
  [[nodiscard]] std::shared_ptr<const engines::Installations> Known() const;
  // The folder holding the server executable of an engine version
  // (engines::Installations::BinFolder): an error means it is not present, a download is
  // needed.
  [[nodiscard]] base::Result<std::string> BinFolder(const domain::EngineType& engine,
                                                    const std::string& version) const;
  // The engine folder of an engine version (engines::Installations::EngineFolder); empty
  // when there is none.
  [[nodiscard]] std::string EngineFolder(const domain::EngineType& engine,
                                         const std::string& version) const;

  // Makes the version's engine folder present: at once when it is (or an installation),
  // else the manifest's archive for this platform downloaded into DownloadFolder. Callers
  // of the same version share one download; `givenUp` is asked every 50 ms, and when the
  // last waiter has given up the transfer stops. Fails with "download cancelled" for a
  // caller that gave up, "<engine> <version> is no longer installed on this system; …"
  // for an installation that is gone, "invalid version <quoted>", "manifest not loaded;
  // check network connection", or the download's own failure.
  [[nodiscard]] base::Status Download(const domain::EngineType& engine, const std::string& version,
                                      const std::function<bool()>& givenUp) EXCLUDES(mu_);
  // Stops every transfer in flight (the quit).
  void StopDownloads() EXCLUDES(mu_);

 private:
  struct downloadJob;
  Supply(Sources sources, Emit emit, std::function<std::string()> manifestURL);
  // One fetch; on success swaps the manifest in and emits "manifest:refreshed".
  bool fetch() EXCLUDES(fetchMu_, mu_);
  // Fetches again every Sources::manifestRetry until one succeeds or the supply ends.
  void scheduleRetry();
  void fetchOrRetry();
  void discover() EXCLUDES(discoverMu_, mu_);
  void startDownload(const std::shared_ptr<downloadJob>& job, const std::string& key,
                     const manifest::ManifestPtr& held, const std::string& dest) REQUIRES(mu_);

  const Sources sources_;
  const Emit emit_;
  const std::function<std::string()> manifestURL_;

  // Lock order: after fetchMu_ and discoverMu_.
  mutable base::Mutex mu_;
  manifest::ManifestPtr manifest_ GUARDED_BY(mu_);
  // Filled under discoverMu_; its own mutex guards what it holds.
  const std::shared_ptr<engines::Installations> installations_;
  std::map<std::string, std::shared_ptr<downloadJob>> inFlight_ GUARDED_BY(mu_);
  std::promise<void> firstDiscoveryDone_;
  std::shared_future<void> firstDiscovery_ = firstDiscoveryDone_.get_future().share();

  base::Mutex fetchMu_;
  std::atomic<bool> fetchFailed_{false};
  base::Mutex discoverMu_;
  // The wait between failed fetches; closed when the supply goes.
  std::shared_ptr<base::Pause> retry_ = std::make_shared<base::Pause>();
};

}  // namespace kelvarion::supply
