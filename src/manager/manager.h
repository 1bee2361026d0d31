// The instance manager: the one object that owns the set of instances.
//
// It holds the store, one adapter per engine kind, the current release manifest (the
// built-in copy, replaced at most once by a fetched one), the engine downloads in
// flight, and the sink through which events reach the page. Every method may be called
// from any thread. Lifecycle operations on one instance (the creation job, start, stop,
// update, delete) are serialised per instance id: two starts never launch two servers,
// and a delete waits for a start in progress. Different instances run fully in parallel.
//
// Every status change is written to the store first and announced with
// "instance:status" afterwards; errors of those status writes are ignored.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "engines/engine.h"
#include "manifest/manifest.h"
#include "store/store.h"

namespace kelvarion::manager {

// Where the manager's events go (the shell). Emit may throw; the manager catches it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `args` is a JSON array: the event's arguments in order.
  virtual void Emit(const std::string& name, const domain::Json& args) = 0;
};

struct CreateInstanceRequest {
  std::string Name;            // empty or blank: a suggested name
  domain::EngineType Engine;
  std::string Version;         // empty or "latest": the first listed version
  int Port = 0;                // 0 or less: a suggested port
};

// Reports of an engine download: phase, bytes done, bytes total, message, percent.
using ProgressFunc = std::function<void(const domain::DownloadProgress&)>;
// Downloads and unpacks one archive into `dest`, verifying its digest.
using DownloadFunc = std::function<base::Status(const manifest::PlatformEntry& entry,
                                                const std::string& dest, const ProgressFunc& progress)>;

// What the manager works with, so tests can put fakes in place of the parts that reach
// outside the process. New() with default Deps uses the real ones.
struct Deps {
  std::map<domain::EngineType, std::shared_ptr<const engines::engineRunner>> adapters;
  DownloadFunc download;
  // The background refresh; nullptr skips it.
  std::function<base::Result<manifest::ManifestPtr>()> fetchManifest;
  // Ends the process `pid` only when it runs an executable inside `engineDir`.
  std::function<bool(int pid, const std::string& engineDir)> killProcess;
  // Starts a helper program (file manager, terminal) without waiting for it.
  std::function<base::Status(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env)>
      startDetached;
  std::chrono::milliseconds healthWait{15000};
  std::chrono::milliseconds healthPoll{250};
};

// The outcome of a stop-all: one result per instance that counted as running, in the
// order the stops finished, and "errors stopping instances: …" when any failed (or the
// store's error, with no results, when the instances could not be listed).
struct StopAllResults {
  std::vector<domain::ShutdownResult> results;
  base::Status status;
};

// The real adapters, downloader, manifest fetch and process functions.
[[nodiscard]] Deps DefaultDeps();

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Ensures the data root's folders, opens the store, takes the built-in manifest,
  // starts the background manifest refresh and reconciles stored statuses with what
  // answers. `sink` may be empty: events are then dropped.
  [[nodiscard]] static base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<EventSink> sink);
  [[nodiscard]] static base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<EventSink> sink, Deps deps);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  void SetContext(std::shared_ptr<EventSink> sink);

  // Queries and settings.
  [[nodiscard]] base::Result<std::vector<domain::Instance>> ListInstances();
  [[nodiscard]] base::Result<domain::Instance> GetInstance(const std::string& id);
  [[nodiscard]] base::Result<std::vector<std::string>> AvailableVersions(const domain::EngineType& engine);
  [[nodiscard]] base::Result<domain::ConnectionDetails> ConnectionDetails(const std::string& id);
  [[nodiscard]] bool GetLaunchOnLogin();
  [[nodiscard]] base::Status SetLaunchOnLogin(bool enabled);
  [[nodiscard]] bool GetOpenInMenuBar();
  [[nodiscard]] base::Status SetOpenInMenuBar(bool enabled);
  [[nodiscard]] bool HasShownTrayHint();
  [[nodiscard]] base::Status SetShownTrayHint(bool shown);
  // Closes the store; the manager is not used afterwards.
  void Close();

  // Lifecycle.
  [[nodiscard]] base::Result<domain::Instance> CreateInstance(const CreateInstanceRequest& req);
  [[nodiscard]] base::Status StartInstance(const std::string& id);
  [[nodiscard]] base::Status StopInstance(const std::string& id);
  [[nodiscard]] base::Status StartAll();
  // Stops every instance that counts as running, all at once; results in finishing order.
  [[nodiscard]] StopAllResults StopAllWithResults();
  [[nodiscard]] base::Status StopAll();
  [[nodiscard]] base::Status UpdateInstance(const std::string& id, const std::string& name, int port);
  [[nodiscard]] base::Status DeleteInstance(const std::string& id);

  // Names and ports.
  [[nodiscard]] std::string SuggestName(const domain::EngineType& engine, const std::string& version);
  [[nodiscard]] int SuggestPort(const domain::EngineType& engine);
  [[nodiscard]] bool CheckPort(int port, const std::string& excludeID = "");
  [[nodiscard]] base::Status ValidatePort(int port, const std::string& excludeID);

  // Engine downloads: one per engine version at a time; concurrent callers share it.
  [[nodiscard]] base::Status DownloadEngine(const domain::EngineType& engine, const std::string& version);

  // Logs, data folder, terminal.
  [[nodiscard]] base::Result<std::string> GetLogs(const std::string& id, int lines);
  [[nodiscard]] base::Status OpenDataDir(const std::string& id);
  [[nodiscard]] base::Status OpenTerminal(const std::string& id);
  // The folder of the instance's engine tools, as the terminal puts it first on PATH; an
  // error when the engine is not downloaded yet.
  [[nodiscard]] base::Result<std::string> EngineBinFolder(const std::string& id);

  // The manifest held now (never empty after New).
  [[nodiscard]] manifest::ManifestPtr CurrentManifest() const;

 private:
  struct downloadJob;

  Manager(std::unique_ptr<store::Store> store, Deps deps, std::shared_ptr<EventSink> sink);

  void emit(const std::string& name, domain::Json args);
  void setStatus(const std::string& id, const domain::InstanceStatus& status, int pid);
  void reconcileOnStartup();
  void refreshManifest();
  [[nodiscard]] const engines::engineRunner* adapter(const domain::EngineType& engine) const;
  // Serialises lifecycle operations on one instance. A semaphore rather than a mutex,
  // because the creation job releases on another thread than the one that acquired.
  class InstanceHold;
  [[nodiscard]] InstanceHold holdInstance(const std::string& id);
  void creationJob(domain::Instance in, const engines::engineRunner* runner, bool needsDownload,
                   InstanceHold hold);
  [[nodiscard]] base::Status stopLocked(const std::string& id);
  [[nodiscard]] bool waitForHealth(const domain::Instance& in, const engines::engineRunner& runner);
  [[nodiscard]] std::string disambiguateName(const std::string& wanted);
  [[nodiscard]] std::set<int> bookedPorts(const std::string& excludeID);

  std::unique_ptr<store::Store> store_;
  Deps deps_;

  mutable std::mutex sinkMu_;
  std::shared_ptr<EventSink> sink_;

  mutable std::mutex manifestMu_;
  manifest::ManifestPtr manifest_;

  std::mutex dlMu_;
  std::map<std::string, std::shared_ptr<downloadJob>> inFlightDl_;

  std::mutex locksMu_;
  std::map<std::string, std::weak_ptr<std::binary_semaphore>> instanceLocks_;
};

// Holds an instance's lifecycle lock until destroyed; movable across threads.
class Manager::InstanceHold {
 public:
  explicit InstanceHold(std::shared_ptr<std::binary_semaphore> sem) : sem_(std::move(sem)) { sem_->acquire(); }
  InstanceHold(InstanceHold&& other) noexcept = default;
  InstanceHold& operator=(InstanceHold&&) = delete;
  InstanceHold(const InstanceHold&) = delete;
  ~InstanceHold() {
    if (sem_) sem_->release();
  }

 private:
  std::shared_ptr<std::binary_semaphore> sem_;
};

}  // namespace kelvarion::manager
