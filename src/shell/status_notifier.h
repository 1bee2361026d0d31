// The tray's status-notifier item: an object on the session bus that panels with a
// status-notifier host draw as an icon, with its menu exported beside it.
//
// The item owns the bus name "org.kde.StatusNotifierItem-<pid>-1", serves the object
// /StatusNotifierItem (interface org.kde.StatusNotifierItem) and the menu
// /StatusNotifierItem/Menu (com.canonical.dbusmenu), and registers itself with the
// status-notifier watcher each time one appears on the bus. A host's primary click
// (Activate) and middle click (SecondaryActivate) trigger "app.show"; the menu's entries
// trigger their actions; the host opens the menu itself. `onWatcher` is told whether a
// watcher took the item: false at first when none is there, false again when it leaves
// or refuses the item, true once it registered the item.
//
// Ownership: `app` carries the actions and outlives the item. Dropping the item gives up
// its bus name, which makes watchers forget it.
// Thread rules: made and used on the GTK main thread only; its bus callbacks run there.
#pragma once

#include <gio/gio.h>

#include <array>
#include <functional>
#include <string>

#include "shell/main_thread.h"

typedef struct _DbusmenuServer DbusmenuServer;

namespace kelvarion::shell {

// The tray's menu, in order; an entry without a label is a separator. Each entry
// triggers the application's action of that name ("app.<action>").
struct TrayMenuEntry {
  const char* label;
  const char* action;
};
inline constexpr std::array kTrayMenu{
    TrayMenuEntry{"Show Kelvarion", "show"}, TrayMenuEntry{nullptr, nullptr},
    TrayMenuEntry{"Start All", "start-all"}, TrayMenuEntry{"Stop All", "stop-all"},
    TrayMenuEntry{nullptr, nullptr},         TrayMenuEntry{"Quit Kelvarion", "quit"},
};

// Triggers the application's action "app.<action>", as a tray click does.
inline void TriggerAction(GApplication* app, const char* action) {
  g_action_group_activate_action(G_ACTION_GROUP(app), action, nullptr);
}

class StatusNotifierItem {
 public:
  // `iconName` is looked up in the host's icon theme, also below `iconThemeDir` when that
  // is not "". Starts serving at once on the application's bus connection; without one,
  // `onWatcher(false)` is called before the constructor returns.
  StatusNotifierItem(GApplication* app, std::string iconName, std::string iconThemeDir,
                     std::function<void(bool registered)> onWatcher);
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;
  ~StatusNotifierItem();

  // "Active" (drawn) or "Passive" (hidden by hosts); hosts are told of a change.
  void SetActive(bool active);

 private:
  void exportMenu();
  void registerWithWatcher();
  void tellWatcher(bool registered);
  [[nodiscard]] GVariant* property(const std::string& name) const;

  static void onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant*, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                 const char* name, GError** error, gpointer self);

  GApplication* app_;
  std::string iconName_;
  std::string iconThemeDir_;
  std::function<void(bool)> onWatcher_;
  std::string busName_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<DbusmenuServer> menu_;
  GObjectPtr<GCancellable> cancel_;  // pending registration calls, cancelled with the item
  guint objectId_ = 0;
  guint ownId_ = 0;
  guint watchId_ = 0;
  bool nameOwned_ = false;
  bool watcherPresent_ = false;
  bool active_ = false;
};

}  // namespace kelvarion::shell
