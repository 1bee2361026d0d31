// The shell of `kelvarion serve`: events go to the browser's event streams, quitting
// stops the server. There is no window and no tray here: a question (the quit
// confirmation) is asked in the open pages (questions.h) and refused when no page
// answers, and the tray notification is never shown.
#pragma once

#include <functional>

#include "app/shell.h"
#include "bridge/server.h"

namespace kelvarion::bridge {

class BridgeShell : public app::Shell {
 public:
  // `openURL` opens an address in the system's browser.
  BridgeShell(Server& server, std::function<base::Status(const std::string&)> openURL)
      : server_(server), openURL_(std::move(openURL)) {}

  void Emit(const std::string& name, const domain::Json& args) override { server_.hub().Publish(name, args.dump()); }
  void Quit() override { server_.Stop(); }
  void ShowWindow() override {}
  void HideWindow() override {}
  void UnminimiseWindow() override {}
  base::Result<std::string> MessageDialog(const app::DialogOptions& options) override {
    return server_.questions().Ask(options);
  }
  base::Status OpenURL(const std::string& url) override { return openURL_(url); }
  void SetupTray() override {}
  void SetTrayVisible(bool) override {}
  void QuitTray() override {}
  bool ShowTrayNotification(const std::string&, const std::string&) override { return false; }
  bool TrayAvailable() override { return false; }

 private:
  Server& server_;
  std::function<base::Status(const std::string&)> openURL_;
};

}  // namespace kelvarion::bridge
