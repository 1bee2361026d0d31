/*
 * Runs the application object's lifecycle. The manager is made eagerly in NewApp, or later on
 * first need by getMgr under mu_, and its events reach the current shell through a ShellSink.
 * Closing the window either hides it to the tray or, when instances are running, asks whether to
 * quit. Quit arms a watchdog, tells the manager to begin quitting, and hands over to the shell's
 * quit; with no shell it runs shutdown and exits directly. shutdown stops every instance, closes
 * the manager and exits after a short delay.
 */
#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "store/store.h"

namespace kelvarion::app {

using base::Fail;

namespace {

// Shared lock for readers, exclusive lock for setGlobalApp.
std::shared_mutex globalAppMu;
std::shared_ptr<App> globalApp;

// Hands the manager's events to whatever shell is current.
class ShellSink : public manager::EventSink {
 public:
  explicit ShellSink(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  void Emit(const std::string& name, const domain::Json& args) override {
    shell_->Emit(name, args);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

// Buffered output is flushed first, since _Exit skips the stdio flush at exit.
void exitProcess(int status) {
  std::fflush(nullptr);
  // Detached tasks may still run: skip static destructors, as an abrupt end must.
  std::_Exit(status);
}

}  // namespace

std::shared_ptr<App> getGlobalApp() {
  std::shared_lock lock(globalAppMu);
  return globalApp;
}

void setGlobalApp(std::shared_ptr<App> app) {
  std::unique_lock lock(globalAppMu);
  globalApp = std::move(app);
}

bool isDialogConfirmed(const std::string& answer) {
  // For example, " Quit and Stop " becomes "quit and stop" and counts as confirmed; "Cancel" does
  // not.
  const std::string a = base::ToLower(base::TrimSpace(answer));
  return a.starts_with("quit") || a == "yes" || a == "ok";
}

// Empty hooks are replaced with the real manager factory and process exit, so later code calls
// them without checks.
App::App(Options options) : options_(std::move(options)) {
  if (!options_.newManager) {
    options_.newManager = [](std::shared_ptr<manager::EventSink> sink) {
      return manager::Manager::New(std::move(sink));
    };
  }
  if (!options_.exit) options_.exit = exitProcess;
}

std::shared_ptr<App> App::NewApp(Options options) {
  std::shared_ptr<App> app(new App(std::move(options)));
  // A null sink: events raised before startup have no shell to reach.
  if (auto m = app->options_.newManager(nullptr)) {
    app->mgr_ = *m;
  } else {
    base::LogInfo("lazy-initializing manager: {}", m.error().message());
  }
  setGlobalApp(app);
  return app;
}

std::shared_ptr<Shell> App::shell() const {
  std::lock_guard lock(shellMu_);
  return shell_;
}

std::shared_ptr<manager::EventSink> App::sinkFor(std::shared_ptr<Shell> shell) {
  if (!shell) return nullptr;
  return std::make_shared<ShellSink>(std::move(shell));
}

void App::startup(std::shared_ptr<Shell> shell) {
  {
    std::lock_guard lock(shellMu_);
    shell_ = shell;
  }
  // Republished, in case the app was created elsewhere than through NewApp.
  setGlobalApp(shared_from_this());
  bool trayVisible = false;
  {
    std::lock_guard lock(mu_);
    // An existing manager only gets the shell's sink; otherwise creation is retried now with that
    // sink.
    if (mgr_) {
      mgr_->SetContext(sinkFor(shell));
    } else if (auto m = options_.newManager(sinkFor(shell))) {
      mgr_ = *m;
    } else {
      base::LogFatal("failed to initialize Kelvarion manager: {}", m.error().message());
      return;  // no tray in this run; later calls try again
    }
    trayVisible = mgr_->GetOpenInMenuBar();
  }
  // Done outside mu_, since the shell calls may take time.
  shell->SetupTray();
  shell->SetTrayVisible(trayVisible);
}

base::Result<std::shared_ptr<manager::Manager>> App::getMgr() {
  std::lock_guard lock(mu_);
  if (mgr_) return mgr_;
  // The shell lock is taken inside mu_; no other path here takes them in the opposite order.
  auto m = options_.newManager(sinkFor(shell()));
  if (!m) return Fail(base::Wrap(m.error(), "manager not initialized"));
  mgr_ = *m;
  return mgr_;
}

bool App::beforeClose() {
  // Returning false once quitting lets the close go through.
  if (isQuitting_) return false;
  // Hiding without a tray to come back from would look like the program vanished: then
  // closing asks as with the setting off.
  if (GetOpenInMenuBar() && GetTrayAvailable()) {
    NotifyMinimizedToTray();
    if (auto s = shell()) s->HideWindow();
    return true;
  }
  // True means there is nothing to ask about, or the user confirmed, so the close is left to Quit.
  if (promptQuitIfInstancesRunning()) {
    Quit();
    return false;
  }
  return true;
}

bool App::promptQuitIfInstancesRunning() {
  if (isQuitting_) return true;
  bool expected = false;
  // Only one confirmation dialog at a time; a concurrent caller gets false.
  if (!isConfirming_.compare_exchange_strong(expected, true)) return false;
  // Clears the flag on every return below.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{isConfirming_};

  std::vector<domain::Instance> running;
  // If the manager or its list cannot be had, nothing counts as running, so quitting goes ahead.
  if (auto m = getMgr()) {
    if (auto list = (*m)->ListInstances()) {
      for (auto& in : *list) {
        if (in.CountsAsRunning()) running.push_back(std::move(in));
      }
    }
  }
  if (running.empty()) return true;

  std::shared_ptr<Shell> s = shell();
  if (!s) return false;
  s->ShowWindow();
  s->UnminimiseWindow();
  DialogOptions d;
  d.title = "Quit Kelvarion";
  std::string quitButton;
  if (running.size() == 1) {
    d.message = fmt::format(
        "{} ({}) is currently running.\n\nQuitting Kelvarion will gracefully stop this database.",
        running[0].Name, running[0].Engine);
    quitButton = "Quit and Stop";
  } else {
    std::string lines;
    for (const auto& in : running) lines += fmt::format("\u2022 {} ({})\n", in.Name, in.Engine);
    d.message = fmt::format(
        "You currently have {} running database instances:\n\n{}\nQuitting Kelvarion will "
        "gracefully stop all "
        "running instances.",
        running.size(), lines);
    quitButton = "Quit and Stop All";
  }
  d.buttons = {quitButton, "Cancel"};
  d.defaultButton = quitButton;
  d.cancelButton = "Cancel";
  auto answer = s->MessageDialog(d);
  // A dismissed dialog means not quitting.
  if (!answer) return false;
  return isDialogConfirmed(*answer);
}

void App::ConfirmAndQuit() {
  if (!shell()) {
    Quit();
    return;
  }
  // With no shell there is no dialog to show, so quitting is immediate.
  if (!isQuitting_ && promptQuitIfInstancesRunning()) Quit();
}

void App::exitSoon(std::chrono::milliseconds delay, int status) {
  std::thread([exit = options_.exit, delay, status] {
    std::this_thread::sleep_for(delay);
    exit(status);
  }).detach();
}

void App::Quit() {
  // Set before call_once, so repeated calls still mark quitting.
  isQuitting_ = true;
  std::call_once(quitOnce_, [this] {
    // Exits with status 1 after quitWatchdog unless the process ends before then.
    std::thread([exit = options_.exit, wait = options_.quitWatchdog] {
      std::this_thread::sleep_for(wait);
      base::LogWarn("graceful shutdown exceeded 25s deadline; forcing process exit");
      exit(1);
    }).detach();
    // Calls in flight (a download, a health wait, a creation job) end now instead of
    // holding up the shell's quit, and no server is launched from here on.
    std::shared_ptr<manager::Manager> m;
    {
      std::lock_guard lock(mu_);
      m = mgr_;
    }
    if (m) m->BeginQuit();
    if (std::shared_ptr<Shell> s = shell()) {
      s->Quit();
    } else {
      shutdown();
      options_.exit(0);
    }
  });
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    // mu_ is held through the stop, so getMgr cannot create a manager meanwhile.
    std::lock_guard lock(mu_);
    if (std::shared_ptr<Shell> s = shell()) s->QuitTray();
    if (mgr_) {
      mgr_->BeginQuit();
      manager::StopAllResults r = mgr_->StopAllWithResults();
      if (!r.status)
        base::LogWarn("shutdown completed with errors: {}", r.status.error().message());
      for (const auto& res : r.results) {
        if (!res.Success)
          base::LogError("instance {} ({}) failed to stop: {}", res.Name, res.Engine, res.Error);
      }
      mgr_->Close();
    }
    // Exits after exitDelay on another thread, so the shell's own quit can return first.
    exitSoon(options_.exitDelay, 0);
  });
}

void App::onSecondLaunch() {
  if (std::shared_ptr<Shell> s = shell()) {
    s->ShowWindow();
    s->UnminimiseWindow();
  }
}

void App::NotifyMinimizedToTray() {
  auto m = getMgr();
  // The hint is shown once; it is marked only when the notification was actually shown.
  if (!m || (*m)->HasShownTrayHint()) return;
  std::shared_ptr<Shell> s = shell();
  if (s && s->ShowTrayNotification("Kelvarion",
                                   "Kelvarion is still running in the background. You can reopen "
                                   "it from the system tray.")) {
    (void)(*m)->SetShownTrayHint(true);
  }
}

}  // namespace kelvarion::app
