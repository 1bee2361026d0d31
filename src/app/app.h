// The application object: owns the instance manager for the whole run, decides what
// closing the window means, runs the quit sequence, and offers the methods the page
// calls (see bindings.h for the table that exposes them).
//
// Thread rules: every method may be called from any thread, concurrently. `mu_` guards
// the manager and its creation and is held through the whole shutdown, so nothing can
// create a manager while instances are being stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "base/error.h"
#include "domain/domain.h"
#include "domain/snapshot.h"
#include "manager/manager.h"
#include "updater/updater.h"

namespace kelvarion::app {

struct Options {
  // Makes the manager; the real one by default.
  std::function<base::Result<std::shared_ptr<manager::Manager>>(
      std::shared_ptr<manager::EventSink>)>
      newManager;
  // Ends the process; the real exit by default.
  std::function<void(int status)> exit;
  std::chrono::milliseconds quitWatchdog{25000};
  std::chrono::milliseconds exitDelay{200};
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Tries to create the manager at once (without a shell: its events are dropped); a
  // failure is logged and retried lazily.
  [[nodiscard]] static std::shared_ptr<App> NewApp(Options options = {});

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks.
  void startup(std::shared_ptr<Shell> shell);
  // True when closing must be prevented.
  [[nodiscard]] bool beforeClose();
  void shutdown();
  // The second launch of the program: bring the window forward.
  void onSecondLaunch();

  // Lifecycle methods the page and the tray call.
  void ConfirmAndQuit();
  void Quit();
  void MarkQuitting() { isQuitting_ = true; }
  [[nodiscard]] bool IsQuitting() const { return isQuitting_; }
  void NotifyMinimizedToTray();

  // Page methods, forwarding to the manager.
  [[nodiscard]] base::Result<std::vector<std::string>> AvailableVersions(const std::string& engine);
  [[nodiscard]] bool CheckPort(int port);
  [[nodiscard]] bool CheckPortForInstance(int port, const std::string& id);
  // The port to offer in place of `port` (Manager::NextFreePort, `id` the instance being
  // edited or ""); none when there is none, or the manager cannot be had.
  [[nodiscard]] std::optional<int> NextFreePort(int port, const std::string& id);
  [[nodiscard]] base::Result<domain::ConnectionDetails> ConnectionDetails(const std::string& id);
  [[nodiscard]] base::Result<domain::Instance> CreateInstance(
      const manager::CreateInstanceRequest& req);
  [[nodiscard]] base::Status DeleteInstance(const std::string& id);
  [[nodiscard]] base::Status DownloadEngine(const std::string& engine, const std::string& version);
  // The folder of the instance's engine tools (what a terminal puts first on PATH).
  [[nodiscard]] base::Result<std::string> EngineBinFolder(const std::string& id);
  [[nodiscard]] std::string GetAppVersion() const;
  [[nodiscard]] base::Result<domain::Instance> GetInstance(const std::string& id);
  [[nodiscard]] bool GetLaunchOnLogin();
  [[nodiscard]] base::Result<std::string> GetLogs(const std::string& id, int lines);
  [[nodiscard]] bool GetOpenInMenuBar();
  // Whether the desktop shows a tray icon at all (false in a browser session and on
  // desktops without a tray); closing the window hides it only when this holds.
  [[nodiscard]] bool GetTrayAvailable();
  [[nodiscard]] base::Result<std::vector<domain::Instance>> ListInstances();
  [[nodiscard]] base::Status OpenDataDir(const std::string& id);
  [[nodiscard]] base::Status OpenTerminal(const std::string& id);
  [[nodiscard]] base::Status OpenURL(const std::string& url);
  [[nodiscard]] base::Status RetryDownload(const std::string& id);
  [[nodiscard]] base::Status SetLaunchOnLogin(bool enabled);
  [[nodiscard]] base::Status SetOpenInMenuBar(bool enabled);
  [[nodiscard]] base::Status StartAll();
  [[nodiscard]] base::Status StartInstance(const std::string& id);
  [[nodiscard]] base::Status StopAll();
  [[nodiscard]] base::Status StopInstance(const std::string& id);
  [[nodiscard]] std::string SuggestName(const std::string& engine, const std::string& version);
  [[nodiscard]] int SuggestPort(const std::string& engine);
  [[nodiscard]] base::Status UpdateInstance(const std::string& id, const std::string& name,
                                            int port);
  // An instance's own settings and logs (see manager.h).
  [[nodiscard]] base::Status ClearLogs(const std::string& id);
  [[nodiscard]] base::Result<domain::Json> GetSettings(const std::string& id);
  [[nodiscard]] base::Result<domain::Json> SetSettings(const std::string& id,
                                                       const domain::Json& changes);
  [[nodiscard]] base::Status RestartInstance(const std::string& id);
  [[nodiscard]] base::Status OpenSettingsFile(const std::string& id);
  [[nodiscard]] base::Result<domain::Json> ListExtensions(const std::string& id,
                                                          const std::string& database);
  [[nodiscard]] base::Result<domain::Json> SetExtension(const std::string& id,
                                                        const std::string& database,
                                                        const std::string& name, bool enable,
                                                        bool restart);
  // The user's own password for the instance (the manager's SetPassword).
  [[nodiscard]] base::Status SetInstancePassword(const std::string& id,
                                                 const std::string& password);

  // Snapshots, clones, export and import (app/snapshots.cpp; see manager.h).
  [[nodiscard]] base::Result<domain::Snapshot> SaveSnapshot(const std::string& id,
                                                            const std::string& label);
  [[nodiscard]] base::Result<std::vector<domain::Snapshot>> ListSnapshots(const std::string& id);
  [[nodiscard]] base::Status RestoreSnapshot(const std::string& id, const std::string& snapshotID);
  [[nodiscard]] base::Status DeleteSnapshot(const std::string& id, const std::string& snapshotID);
  // `snapshotID` "": a copy of the instance's current data.
  [[nodiscard]] base::Result<domain::Instance> CloneInstance(const std::string& id,
                                                             const std::string& name,
                                                             const std::string& snapshotID);
  [[nodiscard]] base::Status ExportSnapshot(const std::string& id, const std::string& snapshotID,
                                            const std::string& file);
  [[nodiscard]] base::Result<domain::Instance> ImportSnapshot(
      const std::string& file, const manager::CreateInstanceRequest& req);

  // Upgrades to a newer version of the instance's engine (app/upgrades.cpp; see manager.h).
  [[nodiscard]] base::Result<std::vector<std::string>> UpgradeVersions(const std::string& id);
  [[nodiscard]] base::Result<manager::UpgradePlan> CheckUpgrade(const std::string& id,
                                                                const std::string& version);
  [[nodiscard]] base::Result<manager::UpgradePlan> UpgradeInstance(const std::string& id,
                                                                   const std::string& version);

  // Engine sources: why each engine cannot be added ("" when it can), a new look for
  // installed engines and a retry of a failed manifest refresh, the manifest address.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> EngineAvailability();
  [[nodiscard]] base::Status RefreshEngines();
  [[nodiscard]] base::Result<std::string> GetManifestURL();
  // KELVARION_MANIFEST_URL of this process ("" when unset): it wins over the stored address,
  // so the page shows it in its place.
  [[nodiscard]] std::string GetManifestOverride();
  [[nodiscard]] base::Status SetManifestURL(const std::string& url);
  // The size above which an instance's log file is trimmed, in whole MiB; the new one as
  // the user wrote it (a field, a command's word), checked by manager::ParseLogLimitMiB.
  [[nodiscard]] base::Result<int> GetLogLimitMiB();
  [[nodiscard]] base::Status SetLogLimitMiB(const std::string& mib);

  // Updates of the program itself.
  [[nodiscard]] base::Result<updater::ReleaseInfoPtr> CheckForUpdates();
  // Starts the download in the background and returns at once; progress arrives as
  // "update:progress" events.
  void DownloadUpdate();
  [[nodiscard]] updater::UpdateProgress GetUpdateProgress();
  // Stops every running instance and starts the verified installer, then quits. When the
  // installer cannot be started, the program stays as it was: the instances it stopped
  // run again and it is not quitting. Nothing is stopped when no installer is ready.
  [[nodiscard]] base::Status InstallUpdate();

  // The shell handle, or empty before start-up.
  [[nodiscard]] std::shared_ptr<Shell> shell() const;

 private:
  explicit App(Options options);

  [[nodiscard]] base::Result<std::shared_ptr<manager::Manager>> getMgr();
  // Runs `f` on the manager, or fails with getMgr's error.
  template <typename F>
  auto forward(F&& f) -> decltype(f(std::declval<manager::Manager&>())) {
    auto m = getMgr();
    if (!m) return base::Fail(m.error());
    return f(**m);
  }
  [[nodiscard]] std::shared_ptr<manager::EventSink> sinkFor(std::shared_ptr<Shell> shell);
  [[nodiscard]] bool promptQuitIfInstancesRunning();
  void exitSoon(std::chrono::milliseconds delay, int status);
  void emitUpdateProgress(const updater::UpdateProgress& p);

  Options options_;
  mutable std::mutex shellMu_;
  std::shared_ptr<Shell> shell_;
  std::mutex mu_;
  std::shared_ptr<manager::Manager> mgr_;
  std::atomic<bool> isQuitting_{false};
  std::atomic<bool> isConfirming_{false};
  std::once_flag quitOnce_;
  std::once_flag shutdownOnce_;
};

// True when a dialog's answer means "quit": it starts with "quit", or is "yes" or "ok"
// (ignoring case and surrounding blanks).
[[nodiscard]] bool isDialogConfirmed(const std::string& answer);

// The process-wide application, read by shells that live outside the object graph.
[[nodiscard]] std::shared_ptr<App> getGlobalApp();
void setGlobalApp(std::shared_ptr<App> app);

}  // namespace kelvarion::app
