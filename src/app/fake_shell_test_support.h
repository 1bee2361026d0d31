// A shell for tests: records what the application asks of it and answers dialogs as told.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"

namespace kelvarion::app::testing {

// Every call the app makes is recorded under mu, and cv is notified on each change, so tests on
// other threads can wait for a call or a dialog.
class FakeShell : public Shell {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // "Quit", "ShowWindow", "SetTrayVisible true", ...
  std::vector<DialogOptions> dialogs;
  std::vector<std::pair<std::string, domain::Json>> events;
  base::Result<std::string> dialogAnswer = std::string("Cancel");
  bool blockDialogs = false;  // dialogs wait until released
  bool notificationAccepted = true;
  bool trayAvailable = true;
  std::function<void()> onQuit;

  void Emit(const std::string& name, const domain::Json& args) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, args);
    cv.notify_all();
  }
  // onQuit runs after record has released mu. A callback that calls back into the shell, such as
  // shutdown asking for QuitTray, can therefore lock it again.
  void Quit() override {
    record("Quit");
    if (onQuit) onQuit();
  }
  void ShowWindow() override { record("ShowWindow"); }
  void HideWindow() override { record("HideWindow"); }
  void UnminimiseWindow() override { record("UnminimiseWindow"); }
  // Records the dialog and wakes waiters, then waits while blockDialogs is set. The wait releases
  // mu, so other calls can still be recorded. It returns dialogAnswer, which is "Cancel" unless a
  // test changes it.
  base::Result<std::string> MessageDialog(const DialogOptions& options) override {
    std::unique_lock lock(mu);
    dialogs.push_back(options);
    cv.notify_all();
    cv.wait(lock, [&] { return !blockDialogs; });
    return dialogAnswer;
  }
  base::Status OpenURL(const std::string& url) override {
    record("OpenURL " + url);
    return base::Ok();
  }
  void SetupTray() override { record("SetupTray"); }
  void SetTrayVisible(bool visible) override {
    record(std::string("SetTrayVisible ") + (visible ? "true" : "false"));
  }
  void QuitTray() override { record("QuitTray"); }
  // The return value lets tests decide whether the app treats the hint as shown.
  bool ShowTrayNotification(const std::string& title, const std::string& text) override {
    record("Notify " + title + ": " + text);
    return notificationAccepted;
  }

  bool TrayAvailable() override { return trayAvailable; }

  // Clears the block and wakes any dialog that is waiting, which then returns the current answer.
  void Release() {
    std::lock_guard lock(mu);
    blockDialogs = false;
    cv.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  size_t DialogCount() {
    std::lock_guard lock(mu);
    return dialogs.size();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    cv.notify_all();
  }
};

}  // namespace kelvarion::app::testing
