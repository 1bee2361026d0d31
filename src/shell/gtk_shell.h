// The application's shell in the desktop window: events to the page, the window's
// operations, the question dialog, links, and the tray.
//
// Thread rules: every operation may be called from any thread; GTK work is done on the
// main thread. MessageDialog waits for the user's answer, so it refuses to run on the
// main thread itself (that would stop the window); the window's close request is
// therefore answered on a thread of its own.
//
// Ownership: the window, the web view and the tray belong to the running window and
// outlive this object's use (the process ends with them).
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "app/app.h"
#include "app/shell.h"
#include "shell/tray.h"
#include "shell/web_view.h"

namespace kelvarion::shell {

class GtkShell : public app::Shell {
 public:
  GtkShell(GApplication* gapp, GtkWindow* window, WebView& view, Tray& tray,
           std::weak_ptr<app::App> app)
      : gapp_(gapp), window_(window), view_(view), tray_(tray), app_(std::move(app)) {}

  void Emit(const std::string& name, const domain::Json& args) override;
  // Closes the window, runs the application's shutdown on a thread of its own, then ends
  // the main loop.
  void Quit() override;
  void ShowWindow() override;
  void HideWindow() override;
  void UnminimiseWindow() override;
  [[nodiscard]] base::Result<std::string> MessageDialog(const app::DialogOptions& options) override;
  // Only http:// and https:// addresses; anything else is refused.
  [[nodiscard]] base::Status OpenURL(const std::string& url) override;

  void SetupTray() override;
  void SetTrayVisible(bool visible) override;
  void QuitTray() override;
  [[nodiscard]] bool ShowTrayNotification(const std::string& title,
                                          const std::string& text) override;
  [[nodiscard]] bool TrayAvailable() override;

 private:
  GApplication* gapp_;
  GtkWindow* window_;
  WebView& view_;
  Tray& tray_;
  std::weak_ptr<app::App> app_;
  bool quitting_ = false;  // main thread only
};

}  // namespace kelvarion::shell
