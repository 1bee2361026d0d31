#include "window/fake_desktop.h"

#include <future>
#include <stdexcept>

namespace kelvarion::testing {
namespace {

// serve exports these interfaces by index, 0 for the watcher and 1 for notifications, so their
// order here matters.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Makes a blocking call to the item's service and path with a 5-second timeout; when replyType is
// given, GDBus checks the reply against it. A failure becomes a runtime_error naming the method.
// The caller owns the reply and must unref it.
GVariant* call(GDBusConnection* conn, const TrayItem& item, const char* iface, const char* method, GVariant* args,
               const char* replyType) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, item.service.c_str(), item.path.c_str(), iface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (reply == nullptr) {
    std::string msg = err->message;
    g_error_free(err);
    throw std::runtime_error(std::string(method) + ": " + msg);
  }
  return reply;
}

}  // namespace

void FakeDesktop::onMethod(GDBusConnection* conn, const char* sender, const char*, const char* iface,
                           const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  // self is the FakeDesktop passed as user data when serve registered the object.
  auto* d = static_cast<FakeDesktop*>(self);
  const std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An argument that starts with '/' is an object path, and the caller's unique name becomes the
    // service; any other argument is a service at /StatusNotifierItem. For example, "/Item" from
    // ":1.7" gives {":1.7", "/Item"}, while "org.example.Tray" gives {"org.example.Tray",
    // "/StatusNotifierItem"}.
    TrayItem item = service[0] == '/' ? TrayItem{sender, service} : TrayItem{service, "/StatusNotifierItem"};
    {
      // The lock guards only the list; the signal and the reply go out after it is released.
      std::lock_guard lock(d->mu_);
      d->items_.push_back(item);
    }
    // The signal carries service and path run together, the same string
    // RegisteredStatusNotifierItems lists.
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "RegisterStatusNotifierHost" || m == "CloseNotification") {
    // Both are accepted and do nothing: hosts are not recorded and closing a notification removes
    // nothing.
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    // The hints and actions are skipped with null targets; the replaces id and the icon are read
    // but not kept.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                  &timeout);
    std::lock_guard lock(d->mu_);
    d->notifications_.push_back({app, summary, body, timeout});
    // The returned id is the count after adding, so ids run 1, 2, 3 in call order and a replaces
    // id never reuses one.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", guint32(d->notifications_.size())));
  } else if (m == "GetCapabilities") {
    // Only body is advertised as a capability.
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "kelvarion tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* FakeDesktop::onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError**, gpointer self) {
  auto* d = static_cast<FakeDesktop*>(self);
  const std::string p = name;
  // Properties are answered by name alone, whatever the interface; every other name gets the list
  // of registered items.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(d->mu_);
  // Service and path are joined with no separator, e.g. ":1.7" and "/Item" give ":1.7/Item".
  for (const auto& item : d->items_) g_variant_builder_add(&b, "s", (item.service + item.path).c_str());
  return g_variant_builder_end(&b);
}


FakeDesktop::FakeDesktop(const std::string& busAddress, Services services) : address_(busAddress) {
  std::promise<void> ready;
  auto started = ready.get_future();
  // The lambda takes ready by reference, which holds because the constructor waits on started
  // until set_value runs. If connecting fails, ready is still set and the loop still runs, but
  // without services.
  thread_ = std::thread([this, services, &ready] {
    context_ = g_main_context_new();
    // Pushing the context before serve ties the connection and its object callbacks to this
    // thread's context, so loop_ dispatches them.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    serve(services);
    // This is signalled only after the names are requested, so the services are on the bus by the
    // time the constructor returns.
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
}

FakeDesktop::~FakeDesktop() {
  g_main_loop_quit(loop_);
  thread_.join();
  // connection_ is null only when connecting failed in serve.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeDesktop::serve(Services services) {
  // A message-bus connection authenticates as a client and registers with the bus, which gives it
  // a unique name and lets it own names.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ == nullptr) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{&FakeDesktop::onMethod, &FakeDesktop::onGetProperty, nullptr, {}};
  // own exports one interface at path and then asks for the bus name; errors from both calls are
  // dropped.
  const auto own = [&](const char* name, const char* path, int iface) {
    g_dbus_connection_register_object(connection_, path, node->interfaces[iface], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  if (services.watcher) own("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", 0);
  if (services.notifications) own("org.freedesktop.Notifications", "/org/freedesktop/Notifications", 1);
  g_dbus_node_info_unref(node);
}

std::vector<TrayItem> FakeDesktop::Items() {
  std::lock_guard lock(mu_);
  // The lists are returned as copies under the lock because the loop thread appends to them.
  return items_;
}

std::vector<Notification> FakeDesktop::Notifications() {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::string FakeDesktop::ItemProperty(const TrayItem& item, const std::string& name) {
  // Reads an org.kde.StatusNotifierItem property through the standard Properties.Get on the item's
  // own service and path.
  GVariant* reply = call(connection_, item, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out;
  // Strings and object paths come back bare; any other value is printed in GVariant text form,
  // e.g. an int32 5 gives "5".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  } else {
    gchar* text = g_variant_print(value, FALSE);
    out = text;
    g_free(text);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

void FakeDesktop::ClickItem(const TrayItem& item, const std::string& method) {
  // Calls an org.kde.StatusNotifierItem method by name with the coordinates (0, 0) and drops the
  // reply.
  g_variant_unref(call(connection_, item, "org.kde.StatusNotifierItem", method.c_str(),
                       g_variant_new("(ii)", 0, 0), nullptr));
}

std::vector<MenuEntry> FakeDesktop::Menu(const TrayItem& item) {
  // The menu is served at the object path named by the item's Menu property, on the item's own
  // service.
  const std::string menuPath = ItemProperty(item, "Menu");
  const TrayItem menu{item.service, menuPath};
  const char* none[] = {nullptr};
  // GetLayout from root id 0 with depth -1 and an empty property list; only the root's direct
  // children are read below.
  GVariant* reply = call(connection_, menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> out;
  // Each child is a variant wrapping (ia{sv}av). Missing label or type keep MenuEntry's defaults,
  // and an entry is dropped only when it says visible is false.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string(s) == "separator";
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

void FakeDesktop::ClickMenu(const TrayItem& item, int id) {
  const TrayItem menu{item.service, ItemProperty(item, "Menu")};
  // Sends a clicked event for the id, with int32 0 as its data and 0 as its timestamp.
  GVariant* reply = call(connection_, menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  g_variant_unref(reply);
}

}  // namespace kelvarion::testing
