// The tray: an icon with the menu "Show Kelvarion", "Start All", "Stop All", "Quit
// Kelvarion", and the desktop notification shown when the window goes to the tray.
//
// The icon is our own status-notifier item (shell/status_notifier.h), drawn by panels
// with a status-notifier host: a left click or a middle click on it shows the window,
// and the host opens the menu (usually on a right click). While no status-notifier
// watcher has taken the item, an XEmbed status icon stands in (shown by an XEmbed tray,
// if any runs; a left click shows the window, a right click opens the menu); where
// neither exists there is no icon and the program goes on (HostPresent tells which).
// Menu entries only trigger the application's actions ("app.show", "app.start-all",
// "app.stop-all", "app.quit"), which do the work.
//
// Thread rules: a Tray lives on the GTK main thread and is used only there, except
// HostPresent.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/main_thread.h"

namespace kelvarion::shell {

class StatusNotifierItem;

// The application's icon name in the hicolor theme.
inline constexpr const char* kIconName = "dev.kelvarion.app";

// Lets GTK and the tray find the product's icons also when the program runs from its
// build folder (the icons then sit beside it), and makes the icon the windows' default.
// Returns the icon theme folder used ("" when only the system's themes are searched).
std::string UseProductIcons();

class Tray {
 public:
  // `app` carries the menu's actions and outlives the tray; `iconThemeDir` may be "".
  Tray(GApplication* app, std::string iconThemeDir);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Creates the item once (hidden unless SetVisible asked for it); later calls do nothing.
  void Setup();
  // Shows or hides the icon; before Setup the wish is kept for it, after Quit ignored.
  void SetVisible(bool visible);
  // Removes the icon for good.
  void Quit();
  // A notification (3 s). True only when the icon is shown and the notification server
  // accepted it.
  [[nodiscard]] bool Notify(const std::string& title, const std::string& text);
  // Whether something on this desktop shows tray icons: a status-notifier watcher with a
  // host registered (a panel that draws the items), or an XEmbed tray on the X screen.
  // A status-notifier watcher alone, with no host, shows nothing. Asks the bus (briefly
  // blocking); may be called from any thread except for the X look-up, which needs the
  // main thread.
  [[nodiscard]] bool HostPresent();

 private:
  void buildFallbackMenu();
  // The XEmbed icon comes while no watcher holds the item and goes once one does.
  void useFallback(bool use);

  GApplication* app_;
  std::string iconThemeDir_;
  std::unique_ptr<StatusNotifierItem> item_;
  GObjectPtr<GtkWidget> menu_;          // the XEmbed icon's menu
  GObjectPtr<GtkStatusIcon> fallback_;  // the XEmbed icon, while it stands in
  bool setUp_ = false;
  bool visible_ = false;
  bool closed_ = false;
};

}  // namespace kelvarion::shell
