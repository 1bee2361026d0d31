// The shell as the application sees it: the desktop window, or the browser bridge of
// `kelvarion serve`. The application object gets one at start-up and uses it for events,
// window operations, dialogs, links and the tray. Every operation may be called from any
// thread; an implementation hops to its own UI thread where it needs one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::app {

struct DialogOptions {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in display order
  std::string defaultButton;
  std::string cancelButton;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the page; `args` is a JSON array of the event's arguments.
  virtual void Emit(const std::string& name, const domain::Json& args) = 0;
  // Asks the shell to end: it closes the window and calls the application's shutdown.
  virtual void Quit() = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void UnminimiseWindow() = 0;
  // A question dialog; the answer is the chosen button's text. An error when no dialog
  // can be shown.
  [[nodiscard]] virtual base::Result<std::string> MessageDialog(const DialogOptions& options) = 0;
  // Opens an http(s) address in the default browser.
  [[nodiscard]] virtual base::Status OpenURL(const std::string& url) = 0;

  // The tray: created once, its icon shown or hidden, removed at shutdown.
  virtual void SetupTray() = 0;
  virtual void SetTrayVisible(bool visible) = 0;
  virtual void QuitTray() = 0;
  // True only when the notification was accepted for display.
  [[nodiscard]] virtual bool ShowTrayNotification(const std::string& title,
                                                  const std::string& text) = 0;
  // Whether the desktop has a tray that shows the icon when it is on (a status-notifier
  // host, or an XEmbed tray). Without one, hiding the window would leave the user no way
  // back to it.
  [[nodiscard]] virtual bool TrayAvailable() { return true; }
};

}  // namespace kelvarion::app
