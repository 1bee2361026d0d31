// Stand-ins for the desktop's services on a test's session bus: a status-notifier
// watcher (what a panel with a tray offers) and a notification server. They record what
// the program under test sends them. A thread of their own answers the bus.
//
// Thread rules: the getters may be called from any thread.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/domain.h"

namespace kelvarion::testing {

struct Notification {
  std::string appName, summary, body;
  int timeoutMs = 0;
};

struct TrayItem {
  std::string service;  // the item's bus name
  std::string path;     // its object path
};

// One entry of a status-notifier item's menu.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
};

class FakeDesktop {
 public:
  struct Services {
    bool watcher = false;
    bool notifications = false;
  };
  FakeDesktop(const std::string& busAddress, Services services);
  FakeDesktop(const FakeDesktop&) = delete;
  ~FakeDesktop();

  [[nodiscard]] std::vector<TrayItem> Items();
  [[nodiscard]] std::vector<Notification> Notifications();

  // Reads a property of the registered item ("Status", "Title", ...): a string or an
  // object path as it is, any other value in GVariant text form ("false", "0").
  [[nodiscard]] std::string ItemProperty(const TrayItem& item, const std::string& name);
  // Calls one of the item's click methods ("Activate", "SecondaryActivate", ...) at (0, 0)
  // as a host does on a click on the icon.
  void ClickItem(const TrayItem& item, const std::string& method);
  // The item's menu, top level, in order.
  [[nodiscard]] std::vector<MenuEntry> Menu(const TrayItem& item);
  // Clicks a menu entry as a panel does.
  void ClickMenu(const TrayItem& item, int id);

 private:
  void serve(Services services);
  static void onMethod(GDBusConnection* conn, const char* sender, const char* path, const char* iface,
                       const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                                 gpointer self);

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<TrayItem> items_;
  std::vector<Notification> notifications_;
};

}  // namespace kelvarion::testing
