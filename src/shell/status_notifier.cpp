/*
 * Publishes the tray icon as a D-Bus object and keeps it registered with the status-notifier
 * watcher. The constructor takes its own reference to the application's connection and exports the
 * item object, with a shared vtable whose callbacks receive `this`. It then exports the menu, owns
 * the bus name and watches for the watcher. registerWithWatcher acts only once the name is owned
 * and a watcher is present; its reply, or the loss of either, reaches onWatcher. The destructor
 * cancels the pending registration before it drops the watch, the name and the object.
 */
#include "shell/status_notifier.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string_view>

namespace kelvarion::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kActionKey = "kelvarion-action";
// A watcher that takes longer than this to answer counts as a failure, and onWatcher is told
// false.
constexpr int kRegisterTimeoutMs = 5000;

// Introspection data for the item. Only its first interface is registered, and onMethod and
// onGetProperty answer for it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

// The bus name joins the process id with a fixed suffix; pid 4242, for example, gives
// "org.kde.StatusNotifierItem-4242-1". The cancellable is created before any step can fail, so the
// destructor can always cancel it.
StatusNotifierItem::StatusNotifierItem(GApplication* app, std::string iconName,
                                       std::string iconThemeDir,
                                       std::function<void(bool registered)> onWatcher)
    : app_(app),
      iconName_(std::move(iconName)),
      iconThemeDir_(std::move(iconThemeDir)),
      onWatcher_(std::move(onWatcher)),
      busName_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"),
      cancel_(g_cancellable_new()) {
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  if (bus == nullptr) {  // not on a session bus: no host can reach the item
    tellWatcher(false);
    return;
  }
  // The connection returned by GApplication is borrowed, so a reference is taken before bus_ holds
  // it.
  bus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));

  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // One static table serves every item; each item's own state comes through the user-data pointer
  // `this`.
  static const GDBusInterfaceVTable vtable{
      &StatusNotifierItem::onMethod, &StatusNotifierItem::onGetProperty, nullptr, {}};
  g_autoptr(GError) err = nullptr;
  objectId_ = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this,
                                                nullptr, &err);
  // When registration fails, nothing is exported and the caller hears false at once. objectId_
  // stays 0, so SetActive and the destructor skip the object.
  if (objectId_ == 0) {
    tellWatcher(false);
    return;
  }
  // The menu is exported before the name is owned, so a watcher that receives the name can already
  // read the menu path.
  exportMenu();

  // The watcher is asked only once the name is ours: it follows the item by that name.
  ownId_ = g_bus_own_name_on_connection(
      bus, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const char*, gpointer self) {
        // Name acquired. Either this callback or the watcher's may come first, so each sets its
        // flag and lets registerWithWatcher check both.
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->nameOwned_ = true;
        item->registerWithWatcher();
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        // With DO_NOT_QUEUE, a name held elsewhere leads here instead of waiting. A lost name also
        // voids any registration.
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->nameOwned_ = false;
        item->tellWatcher(false);
      },
      this, nullptr);
  // Called with "vanished" at once when no watcher runs, and with "appeared" each time a
  // watcher (a panel restarted, say) comes to the bus.
  watchId_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        // A newly arrived watcher knows no items, so the item registers again each time a watcher
        // appears.
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->watcherPresent_ = true;
        item->registerWithWatcher();
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->watcherPresent_ = false;
        item->tellWatcher(false);
      },
      this, nullptr);
}

// Cancelling first makes a late registration reply return without touching the item. Unwatching
// and unowning then stop the name callbacks that hold `this`.
StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancel_.get());
  if (watchId_ != 0) g_bus_unwatch_name(watchId_);
  if (ownId_ != 0) g_bus_unown_name(ownId_);
  // bus_ is set before any object is registered, so it is valid whenever objectId_ is non-zero.
  if (objectId_ != 0) g_dbus_connection_unregister_object(bus_.get(), objectId_);
}

// Builds the menu from kTrayMenu. Separators get neither an action nor a handler. Each labelled
// entry keeps its action name on its own GObject, so one handler serves them all; "Stop All", for
// example, triggers the "stop-all" action. The GObjectPtrs drop their creation references once
// ownership has passed.
void StatusNotifierItem::exportMenu() {
  // Entries are owned by their parent once appended, the root by the server.
  GObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  for (const TrayMenuEntry& entry : kTrayMenu) {
    GObjectPtr<DbusmenuMenuitem> mi(dbusmenu_menuitem_new());
    if (entry.label == nullptr) {
      dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.label);
      // The cast only fits g_object_set_data's pointer type. The string is a literal in kTrayMenu
      // and is never written.
      g_object_set_data(G_OBJECT(mi.get()), kActionKey, const_cast<char*>(entry.action));
      g_signal_connect(
          mi.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
          G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer app) {
            TriggerAction(G_APPLICATION(app),
                          static_cast<const char*>(g_object_get_data(G_OBJECT(item), kActionKey)));
          }),
          app_);
    }
    dbusmenu_menuitem_child_append(root.get(), mi.get());
  }
  menu_.reset(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(menu_.get(), root.get());
}

// Does nothing until both the name is owned and a watcher is present. NO_AUTO_START keeps the call
// from launching a watcher. The reply callback receives `this`, which is why cancel_ guards it.
void StatusNotifierItem::registerWithWatcher() {
  if (!nameOwned_ || !watcherPresent_) return;
  g_dbus_connection_call(
      bus_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
      "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs, cancel_.get(),
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        g_autoptr(GError) err = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        // Only the destructor cancels, and by then `self` no longer points to a live item.
        if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the item is gone
        // Any reply counts as registered. A timeout or a refusal produces no reply, and onWatcher
        // is told false.
        static_cast<StatusNotifierItem*>(self)->tellWatcher(reply != nullptr);
      },
      this);
}

void StatusNotifierItem::tellWatcher(bool registered) {
  if (onWatcher_) onWatcher_(registered);
}

// The value is stored even without an exported object, so a later Status read returns it. The
// signal goes out only when the object exists.
void StatusNotifierItem::SetActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (objectId_ == 0) return;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, "NewStatus",
                                g_variant_new("(s)", active ? "Active" : "Passive"), nullptr);
}

// Builds a new value for each property read. The ToolTip holds an empty icon name, an empty pixmap
// array, the title and an empty description, matching "(sa(iiay)ss)". An unknown name returns
// null, and onGetProperty turns that into an error.
GVariant* StatusNotifierItem::property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(iconName_.c_str());
  if (name == "Title") return g_variant_new_string("Kelvarion");
  if (name == "Status") return g_variant_new_string(active_ ? "Active" : "Passive");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(iconName_.c_str());
  if (name == "IconThemePath") return g_variant_new_string(iconThemeDir_.c_str());
  if (name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Kelvarion",
                         "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a click shows the window
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Every method gets an empty reply. Only a primary or middle click acts, and it shows the window.
void StatusNotifierItem::onMethod(GDBusConnection*, const char*, const char*, const char*,
                                  const char* method, GVariant*, GDBusMethodInvocation* inv,
                                  gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string_view m = method;
  // ContextMenu and Scroll ask nothing of the item: hosts draw the exported menu.
  if (m == "Activate" || m == "SecondaryActivate") TriggerAction(item->app_, "show");
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* StatusNotifierItem::onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                            const char* name, GError** error, gpointer self) {
  // A null value tells GDBus that the read failed, so the error must be set along with it.
  GVariant* value = static_cast<const StatusNotifierItem*>(self)->property(name);
  if (value == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

}  // namespace kelvarion::shell
