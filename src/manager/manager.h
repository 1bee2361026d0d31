// The instance manager: the one object that owns the set of instances.
//
// It holds the store, one adapter per engine kind, the engine supply (supply/supply.h:
// the manifest, the installed engines, the versions offered, the downloads), and the sink
// through which events reach the page. Every method may be called
// from any thread. Lifecycle operations on one instance (the creation job, start, stop,
// update, delete) are serialised per instance id: two starts never launch two servers,
// and a delete waits for a start in progress. Different instances run fully in parallel.
//
// Every status change is written to the store first and announced with
// "instance:status" afterwards; errors of those status writes are ignored.
//
// Locks, in the order they are taken: a thread that holds one takes only locks further down
// the list, never one above it. A new operation keeps to this order, and
// scripts/thread-safety (clang's -Wthread-safety over this package) checks what the
// annotations can tell.
//
//   1. Instance holds (InstanceHold, keyed by instance id): serialise the lifecycle of one
//      instance and all work on its folders. Under one, a thread may take, in this order,
//      the hold of the instance that a new instance is seeded from (the creation job of the
//      new one holds its own) and the hold "snapshots of <id>" (snapfiles::SnapshotsLock)
//      of any instance, which keeps a snapshot from being deleted while it is read. Semaphores,
//      not mutexes (the creation job lets go on another thread than the one that took its
//      hold), so the analysis does not see them.
//   2. creationWork::mu: a creation job's `finished`. The job takes it under its hold;
//      UpdateInstance takes it in place of the hold while the job runs, and lets go of it
//      before it waits for the hold once the job has finished.
//   3. portsMu_: held from choosing or checking a name or port until the instance's row
//      carries it (CreateInstance, UpdateInstance, the upgrade's private ports).
//   4. mu_ (the event sink, the instances' hold table, the creation jobs): held for a few
//      table operations, never across a call out of the manager (an event, an adapter, the
//      store, the supply) or a wait.
//
//   Below all of these: the supply's own (its fetch or its discovery, then its tables;
//   supply/supply.h), which calls back into the manager only to send an event (which takes
//   mu_ alone, with none of the supply's held); and, each a leaf of its own,
//   the mutexes inside base::Pause, CancelToken, BackgroundWork and ExitWatch, the
//   installations' (engines::Installations) and the store's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/pause.h"
#include "base/thread_annotations.h"
#include "domain/domain.h"
#include "domain/snapshot.h"
#include "engines/engine.h"
#include "engines/installations.h"
#include "engines/postgres/upgrade.h"
#include "manager/background.h"
#include "manager/cancel.h"
#include "manager/exit_watch.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "supply/supply.h"

namespace kelvarion::manager {

// Where the manager's events go (the shell). Emit may throw; the manager catches it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `args` is a JSON array: the event's arguments in order.
  virtual void Emit(const std::string& name, const domain::Json& args) = 0;
};

// Where a new instance's data comes from when it is not initialised afresh by the engine's
// tools: a copy of a snapshot, of another instance's current data, or an exported archive.
struct Seed {
  enum class Kind { kNone, kSnapshot, kInstance, kArchive };
  Kind kind = Kind::kNone;
  std::string source;  // the snapshot's id, the instance's id, or the archive's full path
};

struct CreateInstanceRequest {
  std::string Name;  // empty or blank: a suggested name
  domain::EngineType Engine;
  std::string Version;  // as ResolveVersion reads it: "" and "latest" the newest offered
  int Port = 0;         // 0 or less: a suggested port
  // Name as given, failing when an instance has it already (what a script means by a
  // name); otherwise a taken name gets a number: "Name (2)".
  bool ExactName = false;
  std::string Password{};  // empty: a new random one
  Seed From{};             // kNone: the engine's own initialisation
};

using ProgressFunc = supply::ProgressFunc;
using DownloadFunc = supply::DownloadFunc;

// What the manager works with, so tests can put fakes in place of the parts that reach
// outside the process. New() with default Deps uses the real ones.
struct Deps {
  std::map<domain::EngineType, std::shared_ptr<const engines::engineRunner>> adapters;
  // The installations the adapters were handed, which the supply fills after each discovery;
  // nullptr: the supply keeps its own (adapters that need none, such as fakes).
  std::shared_ptr<engines::Installations> installations;
  DownloadFunc download;
  // The manifest refresh, given the address stored in the settings ("" = none); nullptr
  // skips it. Retried every `manifestRetry` while the last attempt failed.
  std::function<base::Result<manifest::ManifestPtr>(const std::string& configuredURL)>
      fetchManifest;
  std::chrono::milliseconds manifestRetry{std::chrono::minutes(10)};
  // Finds the engines installed on the machine; nullptr: none are offered.
  std::function<std::vector<engines::Installation>()> discover;
  // PostgreSQL, MariaDB and MySQL refuse to run as root: they are then not offered.
  bool runsAsRoot = false;
  // Ends the process `pid` only when it runs an executable inside `engineDir`.
  std::function<bool(int pid, const std::string& engineDir)> killProcess;
  // Starts a helper program (file manager, terminal) without waiting for it.
  std::function<base::Status(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env)>
      startDetached;
  // Watch the servers of running instances for an unexpected end (off for fake adapters,
  // whose process ids name no real process).
  bool watchServers = false;
  std::chrono::milliseconds healthWait{15000};
  std::chrono::milliseconds healthPoll{250};
  // How often the logs of running instances are held to their limit (0: never).
  std::chrono::milliseconds logCheck{1000};
  // Called at the named steps of snapshot work ("save:copied", "restore:swapped", ...), so
  // that a test can end the process there and check what start-up recovers; empty in the
  // program.
  std::function<void(std::string_view step)> testPoint;
};

// The outcome of a stop-all: one result per instance that counted as running, in the
// order the stops finished, and "errors stopping instances: …" when any failed (or the
// store's error, with no results, when the instances could not be listed).
struct StopAllResults {
  std::vector<domain::ShutdownResult> results;
  base::Status status;
};

// The last `lines` pieces of the ".log" files of `logDir` taken as one text, in name order
// (0: all), as GetLogs gives them; "No logs recorded yet." when there are none. Reads the
// files only, so it needs no manager (the command line follows logs with it).
[[nodiscard]] std::string LogTail(const std::string& logDir, int lines);

// The version `wanted` names among the versions `offered` (as AvailableVersions lists them):
// one of them as it is; "" and "latest" the newest; a major or major.minor alone ("16",
// "10.11") the newest of that series. Installed engines ("system-15.18") count by their
// numbers, and win over a download of the same numbers. nullopt when none fits.
[[nodiscard]] std::optional<std::string> ResolveVersion(const std::vector<std::string>& offered,
                                                        const std::string& wanted);

// The order of two versions by their numbers ("system-15.18" counts as 15.18): negative when
// `a` is older, 0 when they are the same numbers, positive when newer; nullopt when either is
// not numbers joined by dots.
[[nodiscard]] std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// What an upgrade of an instance to a version would do, found before anything changes.
struct UpgradePlan {
  std::string From, To;  // version ids
  std::string Route;     // how the data goes over, for the user
  // What the pre-flight found: settings left out, tool messages. Never blocking alone.
  std::vector<std::string> Findings;
};
// The changes of a SetSettings call (an object of keys and values) checked for the user's
// file of an engine whose managed keys are `managed`.
[[nodiscard]] base::Result<std::vector<engines::SettingChange>> ParseSettingChanges(
    const domain::Json& changes, const std::vector<std::string>& managed,
    engines::ConfigSyntax syntax);

// The log limit `store` holds (Manager::LogLimitBytes), for a process that has no manager.
[[nodiscard]] int64_t StoredLogLimitBytes(store::Store& store);
// Trims the logs of every instance of `store` that counts as running to the stored limit
// (log_rotation.h); failures go to the program's log. Gives the number of those whose
// server process still lives.
int TrimRunningLogs(store::Store& store);

// The real adapters, downloader, manifest fetch and process functions.
[[nodiscard]] Deps DefaultDeps();

// For the command line without a manager, whose supply would know them: the installations
// a version id may name. For an installed engine's id ("system-15.18") those of this
// machine, discovered now; for any other, none (nothing is looked for).
[[nodiscard]] std::shared_ptr<const engines::Installations> PresentInstallations(
    const std::string& version);
// For the command line before an instance exists, and without a manager: the folder of the
// engine version's tools when that version is on the disk already (downloaded or
// installed), else "" (engines::Installations::BinFolder over PresentInstallations).
[[nodiscard]] std::string PresentBinFolder(const domain::EngineType& engine,
                                           const std::string& version);
// Likewise: the changes of a SetSettings call (ParseSettingChanges) checked as they would be
// for an instance of `engine`; fails for an unknown engine and one without settings.
[[nodiscard]] base::Status CheckSettingsFor(const domain::EngineType& engine,
                                            const domain::Json& changes);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Ensures the data root's folders, opens the store, takes the built-in manifest,
  // starts the background manifest refresh and reconciles stored statuses with what
  // answers. `sink` may be empty: events are then dropped.
  [[nodiscard]] static base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<EventSink> sink);
  [[nodiscard]] static base::Result<std::shared_ptr<Manager>> New(std::shared_ptr<EventSink> sink,
                                                                  Deps deps);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  void SetContext(std::shared_ptr<EventSink> sink) EXCLUDES(mu_);

  // Queries and settings.
  [[nodiscard]] base::Result<std::vector<domain::Instance>> ListInstances();
  [[nodiscard]] base::Result<domain::Instance> GetInstance(const std::string& id);
  // The versions offered for an engine: the installed ones ("system-<version>", newest
  // first), then the manifest's that have an archive for this platform, in its order.
  [[nodiscard]] base::Result<std::vector<std::string>> AvailableVersions(
      const domain::EngineType& engine);
  // Why an instance of the engine cannot be made now ("" when it can): running as root, or
  // no version from any source. The text is meant for the user.
  [[nodiscard]] std::string UnavailableReason(const domain::EngineType& engine);
  // UnavailableReason of every known engine.
  [[nodiscard]] std::map<domain::EngineType, std::string> EngineAvailability();
  // In the background: the manifest refresh again when the last one failed, and a new
  // discovery of installed engines. Each announces its outcome ("manifest:refreshed",
  // "engines:discovered").
  void RefreshEngines();
  // The manifest address stored in the settings ("" = the default address).
  [[nodiscard]] std::string GetManifestURL();
  // Stores the address (http, https or file; "" = the default) and refreshes the manifest
  // from it in the background. KELVARION_MANIFEST_URL, when set, still wins over it.
  [[nodiscard]] base::Status SetManifestURL(const std::string& url);
  [[nodiscard]] base::Result<domain::ConnectionDetails> ConnectionDetails(const std::string& id);
  [[nodiscard]] bool GetLaunchOnLogin();
  [[nodiscard]] base::Status SetLaunchOnLogin(bool enabled);
  [[nodiscard]] bool GetOpenInMenuBar();
  [[nodiscard]] base::Status SetOpenInMenuBar(bool enabled);
  [[nodiscard]] bool HasShownTrayHint();
  [[nodiscard]] base::Status SetShownTrayHint(bool shown);
  // Until the flushes to the disk and removals that snapshot work left running once it
  // returned are done: a program that ends calls it (Close does) so that what it saved and
  // restored is on the disk.
  void FinishDiskWork();
  // Finishes the disk work and closes the store; the manager is not used afterwards.
  void Close();

  // Lifecycle.
  [[nodiscard]] base::Result<domain::Instance> CreateInstance(const CreateInstanceRequest& req);
  [[nodiscard]] base::Status StartInstance(const std::string& id);
  [[nodiscard]] base::Status StopInstance(const std::string& id);
  [[nodiscard]] base::Status StartAll();
  // Stops every instance that counts as running, all at once; results in finishing order.
  [[nodiscard]] StopAllResults StopAllWithResults();
  [[nodiscard]] base::Status StopAll();
  [[nodiscard]] base::Status UpdateInstance(const std::string& id, const std::string& name,
                                            int port);
  [[nodiscard]] base::Status DeleteInstance(const std::string& id);
  // Gives the instance a password of the user's choice (domain::CheckPassword): stored, and
  // applied to its server at once when it runs (else at its next start). Fails, with the
  // new password stored, when the running server could not take it.
  [[nodiscard]] base::Status SetPassword(const std::string& id, const std::string& password);
  // After a failed creation ("error", no data folder yet): runs the creation job again
  // (download when needed, then the initialisation). After a start whose engine download
  // failed (the data folder exists): starts it, downloading the engine first.
  [[nodiscard]] base::Status RetryDownload(const std::string& id);

  // Snapshots (snapshots.cpp, restore.cpp, clone.cpp). Each operation reports its progress
  // as "snapshot:progress" events and ends with "snapshot:complete" (instance id, operation,
  // snapshot id) or "snapshot:error" (instance id, operation, message). A snapshot of a
  // running instance is taken by the engine's own means when it has one (Checkpoint), else
  // by a stop, the copy and a start again, which its status events show. A snapshot is
  // listed only once complete; start-up removes whatever an interrupted one left.
  [[nodiscard]] base::Result<domain::Snapshot> SaveSnapshot(const std::string& id,
                                                            const std::string& label);
  // Newest first.
  [[nodiscard]] base::Result<std::vector<domain::Snapshot>> ListSnapshots(const std::string& id);
  [[nodiscard]] base::Status DeleteSnapshot(const std::string& id, const std::string& snapshotID);
  // Replaces the instance's data with the snapshot's: a copy is made beside the data folder,
  // the instance stopped if it runs, the copy swapped in (the old data kept aside), and the
  // instance started again if it ran; the old data goes once the restored server answers.
  // A failed restore leaves the instance on its old data, running if it ran. Start-up
  // completes or undoes a restore that was cut short, so the instance holds its old or its
  // restored data, never neither.
  [[nodiscard]] base::Status RestoreSnapshot(const std::string& id, const std::string& snapshotID);
  // A new instance (new id, the given name or "<name> copy", a free port) made through
  // CreateInstance, its data a copy of the snapshot or, with `snapshotID` empty, of the
  // instance's current data (taken as SaveSnapshot takes it). Returns at once, as
  // CreateInstance does; the copy is the creation job's.
  [[nodiscard]] base::Result<domain::Instance> CloneInstance(const std::string& id,
                                                             const std::string& name,
                                                             const std::string& snapshotID);
  // Writes the snapshot as one archive file `file` (absent), engine and version recorded
  // inside.
  [[nodiscard]] base::Status ExportSnapshot(const std::string& id, const std::string& snapshotID,
                                            const std::string& file);
  // A new instance made from an exported archive: `req` gives its name and port, and may name
  // the engine and version it must hold. Refused with a sentence when the archive holds
  // another engine's data or a version this machine cannot run.
  [[nodiscard]] base::Result<domain::Instance> ImportSnapshot(const std::string& file,
                                                              const CreateInstanceRequest& req);

  // Upgrades (upgrade.cpp, upgrade_postgres.cpp). The versions an instance can be upgraded
  // to: those offered for its engine that are newer than its own, newest first.
  [[nodiscard]] base::Result<std::vector<std::string>> UpgradeVersions(const std::string& id);
  // The pre-flight alone: the route chosen and what the engine's own checks say. Fails with
  // the reason when the upgrade would be refused (an older version, no tool, an extension
  // the target lacks, the engine's check failing). A stopped instance's server is run on a
  // private port meanwhile; a running one is asked as it runs.
  [[nodiscard]] base::Result<UpgradePlan> CheckUpgrade(const std::string& id,
                                                       const std::string& version);
  // Moves the instance to a newer version of its engine offered here, keeping its data:
  // first a snapshot labelled "before upgrade to <version>" (kept), then the pre-flight, then
  // the new version's data built beside the old one (the engine's own tools for a new
  // PostgreSQL major; a copy otherwise), swapped in, and the instance started on it. The old
  // data goes only once the new server answered; any failure leaves the instance on its old
  // version and data, running if it ran, with the tool's output in the error and its log.
  // A lower version is refused with a sentence that points at restoring a snapshot. Reports
  // "upgrade:progress" (a SnapshotProgress with operation "upgrade"), then "upgrade:complete"
  // (id, from, to, snapshot id) or "upgrade:error" (id, message). Start-up finishes or undoes
  // an upgrade cut short.
  [[nodiscard]] base::Result<UpgradePlan> UpgradeInstance(const std::string& id,
                                                          const std::string& version);

  // Names and ports.
  [[nodiscard]] std::string SuggestName(const domain::EngineType& engine,
                                        const std::string& version);
  [[nodiscard]] int SuggestPort(const domain::EngineType& engine);
  [[nodiscard]] bool CheckPort(int port, const std::string& excludeID = "");
  // The port to offer in place of a taken one: the first above `after` (and no lower than
  // domain::kMinPort) that no instance other than `excludeID` has booked and that
  // ports::IsAvailable finds free, looked for as ports::FindNextAvailableWithExclusions
  // does (a window of 500 ports). None when that window, cut at domain::kMaxPort, holds no
  // such port.
  [[nodiscard]] std::optional<int> NextFreePort(int after, const std::string& excludeID);
  [[nodiscard]] base::Status ValidatePort(int port, const std::string& excludeID);

  // Engine downloads: one per engine version at a time; concurrent callers share it. The
  // transfer is stopped when its last waiter gives up or the program quits.
  [[nodiscard]] base::Status DownloadEngine(const domain::EngineType& engine,
                                            const std::string& version);

  // The start of a quit: cancels creation jobs (ending their engine tools), download
  // waits and health waits, and lets no further server be launched. A stop-all after it
  // first waits for the operations still in progress, so it also stops a server launched
  // just before.
  void BeginQuit();

  // Logs, data folder, terminal.
  [[nodiscard]] base::Result<std::string> GetLogs(const std::string& id, int lines);
  // The instance's own settings: {"file": the user's file, "settings": [{"key", "value"}]
  // (each key once, its last value), "ignored": the managed keys the file sets, "managed":
  // the program's keys, "common": the keys offered first, "restart_needed": keys changed
  // while the server ran that wait for its restart}. Makes the user's file of an instance
  // made before there was one.
  [[nodiscard]] base::Result<domain::Json> GetSettings(const std::string& id);
  // Changes the user's file: `changes` is an object of keys and values (text or a number; null
  // removes the key). Managed keys and values that could add a line are refused; the
  // engine's own check runs with the new file in place, which is put back when it fails
  // (its words in the error). A running server takes in what it can at once. The file the
  // server last started with is kept until a start with the new one succeeds: a start that
  // the new one fails puts it back and starts again (startLocked). Answers GetSettings.
  [[nodiscard]] base::Result<domain::Json> SetSettings(const std::string& id,
                                                       const domain::Json& changes);
  // The extensions the instance's running server offers: [{"name", "default_version",
  // "installed_version" ("" when not enabled in `database`), "comment"}].
  [[nodiscard]] base::Result<domain::Json> ListExtensions(const std::string& id,
                                                          const std::string& database);
  // Enables or disables one of them in `database`. One whose library must be loaded at
  // start (the server's refusal says so, or names an unknown setting of the library's own)
  // has its name added to shared_preload_libraries; then, with `restart`, the instance is
  // restarted and the extension enabled, else the answer says so: {"restart_needed":
  // ["shared_preload_libraries"]} ([] when it is done). Disabling one whose name enabling
  // added there takes it out again, with the same restart or answer; a library the user
  // put there stays.
  [[nodiscard]] base::Result<domain::Json> SetExtension(const std::string& id,
                                                        const std::string& database,
                                                        const std::string& name, bool enable,
                                                        bool restart);
  // Opens the instance's own settings file with the desktop's handler (an editor).
  [[nodiscard]] base::Status OpenSettingsFile(const std::string& id);
  // Stops and starts the instance under one hold (the page's "Restart now").
  [[nodiscard]] base::Status RestartInstance(const std::string& id);
  // Empties the instance's logs and removes their older files.
  [[nodiscard]] base::Status ClearLogs(const std::string& id);
  // The size above which a log file of an instance is trimmed (the "log_limit_mib" setting,
  // 10 MiB when unset or not a whole number from 1 to kMaxLogLimitMiB), in MiB and bytes.
  [[nodiscard]] int LogLimitMiB();
  [[nodiscard]] int64_t LogLimitBytes();
  // Stores the limit in whole MiB (ParseLogLimitMiB's range) and trims the logs of the
  // running instances to it at once.
  [[nodiscard]] base::Status SetLogLimitMiB(int mib);
  [[nodiscard]] base::Status OpenDataDir(const std::string& id);
  [[nodiscard]] base::Status OpenTerminal(const std::string& id);
  // The folder of the instance's engine tools, as the terminal puts it first on PATH; an
  // error when the engine is not downloaded yet.
  [[nodiscard]] base::Result<std::string> EngineBinFolder(const std::string& id);

  // The manifest held now (never empty after New).
  [[nodiscard]] manifest::ManifestPtr CurrentManifest() const;

 private:
  // A creation job (or the re-initialisation of an interrupted one) in flight.
  struct creationWork {
    CancelToken token;
    base::Mutex mu;
    // Past its last read of the record: edits wait for the job.
    bool finished GUARDED_BY(mu) = false;
  };

  Manager(std::unique_ptr<store::Store> store, Deps deps, std::shared_ptr<EventSink> sink);

  void emit(const std::string& name, domain::Json args) EXCLUDES(mu_);
  void setStatus(const std::string& id, const domain::InstanceStatus& status, int pid);
  // Stores `status` with pid 0, then announces it and `message` ("instance:error").
  void failStatus(const std::string& id, const domain::InstanceStatus& status,
                  const std::string& message);

  // The crash watch (watch.cpp).
  // startOnce, and when a settings change waits for its first start (the previous user's
  // file kept beside it) and the server fails with a line of its own in its log: the
  // previous file put back, a second start, and an error with the server's line.
  [[nodiscard]] base::Status startLocked(const std::string& id);
  [[nodiscard]] base::Status startOnce(const std::string& id);
  [[nodiscard]] base::Status setSettingsLocked(const std::string& id, const domain::Json& changes);
  // The keys that wait for the instance's next start: kept in a file beside the user's
  // settings ("restart-needed", one key a line) so that they outlive this program, added to
  // by a change while the server runs and removed by the next start that succeeds.
  [[nodiscard]] static std::vector<std::string> pendingRestart(const domain::Instance& in);
  // After the extension `name` was disabled: the library its enabling added to the preload
  // setting taken out again (restarting when `restart`); a library the user put there
  // stays.
  [[nodiscard]] base::Result<domain::Json> dropPreload(const domain::Instance& in,
                                                       const std::string& name, bool restart);
  [[nodiscard]] static base::Status addPendingRestart(const domain::Instance& in,
                                                      const std::vector<std::string>& keys);
  // The sizes of the engine's ".log" files of `logDir`, and the first line that reads as a
  // failure among what they gained since `before` ("" when none).
  [[nodiscard]] static std::map<std::string, int64_t> logSizes(const std::string& logDir);
  [[nodiscard]] static std::string engineLineSince(const std::string& logDir,
                                                   const std::map<std::string, int64_t>& before);
  void startExitWatch();
  // The logs of the instances that count as running are trimmed to LogLimitBytes
  // (log_rotation.h) now, then every Deps::logCheck on a thread of its own until the
  // manager goes.
  void startLogKeeper();
  void watchServer(const std::string& id, const domain::InstanceStatus& status, int pid);
  void watchRunningServers();
  void serverExited(const std::string& id, int pid);
  [[nodiscard]] std::string lastLogLine(const std::string& id);
  void reconcileOnStartup();
  void reinitialise(const domain::Instance& in, const engines::engineRunner* runner);
  [[nodiscard]] const engines::engineRunner* adapter(const domain::EngineType& engine) const;
  // Serialises lifecycle operations on one instance. A semaphore rather than a mutex,
  // because the creation job releases on another thread than the one that acquired.
  class InstanceHold;
  [[nodiscard]] std::shared_ptr<std::binary_semaphore> instanceLock(const std::string& id)
      EXCLUDES(mu_);
  [[nodiscard]] InstanceHold holdInstance(const std::string& id) EXCLUDES(mu_);
  [[nodiscard]] std::optional<InstanceHold> tryHoldInstance(const std::string& id,
                                                            std::chrono::milliseconds wait)
      EXCLUDES(mu_);
  void creationJob(domain::Instance in, const engines::engineRunner* runner, bool needsDownload,
                   InstanceHold hold, std::shared_ptr<creationWork> work,
                   const std::string& initFailure = "Initialize failed: ");

  // Cancellable work (jobs.cpp, downloads.cpp).
  [[nodiscard]] std::shared_ptr<creationWork> beginCreation(const std::string& id) EXCLUDES(mu_);
  void endCreation(const std::string& id) EXCLUDES(mu_);
  [[nodiscard]] std::shared_ptr<creationWork> findCreation(const std::string& id) EXCLUDES(mu_);
  [[nodiscard]] bool cancelled(const creationWork& work) const;
  // Ends the engine tools (initdb, the bootstrap) working on the instance, by process id.
  void endToolsOf(const std::string& id);
  // The instance's lock, taken after cancelling its creation job if one runs.
  [[nodiscard]] InstanceHold holdCancellingCreation(const std::string& id) EXCLUDES(mu_);
  void drainLifecycleOps();
  // The supply's download, given up when `cancel` (may be null) is cancelled or the
  // program quits.
  [[nodiscard]] base::Status downloadFor(const domain::EngineType& engine,
                                         const std::string& version, const CancelToken* cancel);
  [[nodiscard]] base::Status startInstance(const std::string& id);
  // Start and stop with the instance's lock held by the caller.
  [[nodiscard]] base::Status stopLocked(const std::string& id);

  // Snapshot work (snapshots.cpp, restore.cpp, clone.cpp, recovery.cpp).
  void snapshotProgress(const domain::SnapshotProgress& p);
  void snapshotFailed(const std::string& id, const std::string& operation,
                      const base::Error& error);
  void testPoint(std::string_view step) const;
  // SaveSnapshot with the instance's lock held by the caller.
  [[nodiscard]] base::Result<domain::Snapshot> saveSnapshotLocked(
      domain::Instance in, const engines::engineRunner& runner, const std::string& label);
  // Copies the data folder of `in` (its lock held) into `dest` (absent) so that the copy is
  // whole: as it is when no server runs, after the engine's Checkpoint when one does, else
  // between a stop and a start again.
  [[nodiscard]] base::Result<int64_t> copyConsistent(const domain::Instance& in,
                                                     const engines::engineRunner& runner,
                                                     const std::string& dest,
                                                     const std::string& operation,
                                                     const std::string& reportAs);
  // The creation job's step for a seeded instance: its data folder from the seed (and its
  // mark in the instance folder removed once the data is in place).
  [[nodiscard]] base::Status seedData(const domain::Instance& in, const Seed& seed);
  // Start-up: finishes or undoes interrupted restores, removes partial snapshots and copies.
  void recoverSnapshotWork();

  // Upgrade work (upgrade.cpp, upgrade_postgres.cpp).
  struct upgradeWork;
  [[nodiscard]] base::Result<std::string> upgradeTarget(const domain::Instance& in,
                                                        const std::string& version);
  // The pre-flight and, unless `work.checkOnly`, the new version's data in work.side.
  [[nodiscard]] base::Status buildUpgrade(upgradeWork& work);
  [[nodiscard]] base::Status buildPostgres(upgradeWork& work);
  // How a PostgreSQL instance's data reaches the target: refused when no tool here can.
  [[nodiscard]] base::Result<engines::postgres::UpgradeRoute> postgresRoute(
      const upgradeWork& work);
  // A server of `version` on `dataDir` with its configuration in the upgrade's work folder
  // and a private port, for the tools; `role` names its folders.
  [[nodiscard]] base::Result<domain::Instance> startWorkServer(upgradeWork& work,
                                                               const std::string& version,
                                                               const std::string& dataDir,
                                                               const std::string& role);
  [[nodiscard]] domain::Instance workInstance(const upgradeWork& work, const std::string& version,
                                              const std::string& dataDir, const std::string& role,
                                              int port) const;
  [[nodiscard]] base::Status writeMark(const std::string& id, const std::string& from,
                                       const std::string& to);
  // Removes the new data, the work folder and the mark.
  void cleanUpUpgrade(const upgradeWork& work);
  // With work.side complete and the instance stopped: the swap, the new version stored, and
  // the instance started on it (stopped again when it was not running). On failure the old
  // data and version are back, running if they ran.
  [[nodiscard]] base::Status switchData(upgradeWork& work, bool wasRunning);
  // RestoreSnapshot of a snapshot taken on another version of the engine: the instance goes
  // back to that version with the snapshot's data, through the same swap as an upgrade.
  [[nodiscard]] base::Status restoreAcrossVersions(const domain::Instance& in,
                                                   const domain::Snapshot& snap,
                                                   const std::string& snapshotData);
  // Start-up: an upgrade cut short is finished when its new version was stored, else undone.
  void recoverUpgrades();
  // Every snapshot of the instance: rows first, then files.
  [[nodiscard]] base::Status deleteSnapshotsOf(const std::string& id);
  [[nodiscard]] bool waitForHealth(const domain::Instance& in, const engines::engineRunner& runner);
  // Server identity (servers.cpp). The instance's own server `pid` found running: stores
  // "running" when it answers, else "starting" with a background wait for it to answer.
  void adoptServer(const domain::Instance& in, const engines::engineRunner& runner, int pid);
  // Start-up reconciliation of an instance that is not being created.
  void reconcileServer(const domain::Instance& in, const engines::engineRunner* runner);
  // Waits in the background until the adopted server `pid` answers (→ "running"), ends
  // (→ "stopped") or keeps silent too long (→ "error" with its id).
  void awaitReady(const std::string& id, int pid);
  // Ends the server a failed start launched (in.PID); returns the id still to be stored:
  // 0 once it is gone, its id when it could not be ended.
  [[nodiscard]] int endLaunched(const domain::Instance& in, const engines::engineRunner& runner);
  // UpdateInstance's change of the row, with the instance's hold or its unfinished creation
  // job's mutex held by the caller: the record as changed.
  [[nodiscard]] base::Result<domain::Instance> storeNameAndPort(const std::string& id,
                                                                const std::string& name, int port);
  [[nodiscard]] std::string disambiguateName(const std::string& wanted);
  // Appends one line of this program's own ("<time> Kelvarion: <text>") to the instance's
  // log folder (kelvarion.log), where the Logs dialog shows it beside the server's.
  void noteInInstanceLog(const domain::Instance& in, std::string_view text);
  // Whether an instance has this name (compared as disambiguateName does).
  [[nodiscard]] bool nameTaken(const std::string& name);
  [[nodiscard]] std::set<int> bookedPorts(const std::string& excludeID);

  std::unique_ptr<store::Store> store_;
  Deps deps_;

  // The manager's own tables (lock order: 4).
  mutable base::Mutex mu_;
  std::shared_ptr<EventSink> sink_ GUARDED_BY(mu_);
  std::map<std::string, std::weak_ptr<std::binary_semaphore>> instanceLocks_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<creationWork>> creating_ GUARDED_BY(mu_);

  // Where engines come from; set in New, never replaced.
  std::shared_ptr<supply::Supply> supply_;

  // A periodic task's wait; the destructor closes it, which wakes and ends the task. Shared
  // with the task's thread, which may outlive the manager.
  // The log keeper's wait between rounds; closed when the manager closes.
  std::shared_ptr<base::Pause> logKeeper_ = std::make_shared<base::Pause>();

  // Held from choosing or checking a name or port until the instance's row carries it, so
  // two creations or edits never book the same port, and two creations never the same name
  // (lock order: 3). It guards rows of the store, which the analysis does not see.
  base::Mutex portsMu_;

  CancelToken quitToken_;

  std::atomic<bool> closing_{false};
  // Flushes and removals that snapshot work leaves running; waited for before the members
  // their tasks use (deps_'s test points) go.
  BackgroundWork background_;
  // Last, so that it stops before anything its reports reach goes away.
  std::unique_ptr<ExitWatch> exitWatch_;
};

// Holds an instance's lifecycle lock until destroyed; movable across threads.
class Manager::InstanceHold {
 public:
  explicit InstanceHold(std::shared_ptr<std::binary_semaphore> sem) : sem_(std::move(sem)) {
    sem_->acquire();
  }
  // The lock if it comes free within `wait`.
  static std::optional<InstanceHold> TryFor(std::shared_ptr<std::binary_semaphore> sem,
                                            std::chrono::milliseconds wait) {
    if (!sem->try_acquire_for(wait)) return std::nullopt;
    return InstanceHold(std::move(sem), Acquired{});
  }
  InstanceHold(InstanceHold&& other) noexcept = default;
  InstanceHold& operator=(InstanceHold&&) = delete;
  InstanceHold(const InstanceHold&) = delete;
  ~InstanceHold() {
    if (sem_) sem_->release();
  }

 private:
  struct Acquired {};
  InstanceHold(std::shared_ptr<std::binary_semaphore> sem, Acquired) : sem_(std::move(sem)) {}
  std::shared_ptr<std::binary_semaphore> sem_;
};

}  // namespace kelvarion::manager
