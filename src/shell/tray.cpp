#include "shell/tray.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace kelvarion::shell {
namespace {

constexpr int kNotificationTimeoutMs = 3000;
constexpr const char* kTrayKey = "kelvarion-tray";
constexpr const char* kActionKey = "kelvarion-action";
constexpr int kBusTimeoutMs = 500;

// The status-notifier watcher's own answer to "does a host draw the items?".
bool notifierHostRegistered() {
  g_autoptr(GError) err = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &err);
  if (reply == nullptr) return false;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

// An XEmbed tray owns the selection _NET_SYSTEM_TRAY_S<screen> of the X display.
bool xembedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != 0;
}

void activate(GApplication* app, const char* action) {
  g_action_group_activate_action(G_ACTION_GROUP(app), action, nullptr);
}

}  // namespace

// The item type: the library's own, with an XEmbed fallback whose left click shows the
// window (the library's own fallback opens the menu there).
struct KelvarionIndicator {
  AppIndicator parent;
};
struct KelvarionIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(KelvarionIndicator, kelvarion_indicator, app_indicator_get_type())

static GtkStatusIcon* kelvarionIndicatorFallback(AppIndicator* self) {
  auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(self), kTrayKey));
  return tray != nullptr ? tray->makeFallbackIcon() : nullptr;
}

static void kelvarionIndicatorUnfallback(AppIndicator* self, GtkStatusIcon* icon) {
  auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(self), kTrayKey));
  if (tray != nullptr) {
    tray->dropFallbackIcon(icon);
  } else if (icon != nullptr) {
    g_object_unref(icon);
  }
}

static void kelvarion_indicator_class_init(KelvarionIndicatorClass* klass) {
  AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
  base->fallback = kelvarionIndicatorFallback;
  base->unfallback = kelvarionIndicatorUnfallback;
}

static void kelvarion_indicator_init(KelvarionIndicator*) {}

std::string UseProductIcons() {
  // Installed: <prefix>/bin/kelvarion and <prefix>/share/icons; in the build folder the
  // icons are staged the same way beside the executable's folder.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string dir;
  if (!ec) {
    const std::filesystem::path icons = exe.parent_path().parent_path() / "share" / "icons";
    if (std::filesystem::exists(icons / "hicolor" / "scalable" / "apps" / (std::string(kIconName) + ".svg"), ec)) {
      dir = icons.string();
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
    }
  }
  gtk_window_set_default_icon_name(kIconName);
  return dir;
}

Tray::Tray(GApplication* app, std::string iconThemeDir) : app_(app), iconThemeDir_(std::move(iconThemeDir)) {}

Tray::~Tray() { Quit(); }

void Tray::buildMenu() {
  struct Item {
    const char* label;  // nullptr: a separator
    const char* action;
  };
  static constexpr std::array kItems{
      Item{"Show Kelvarion", "show"}, Item{nullptr, nullptr},        Item{"Start All", "start-all"},
      Item{"Stop All", "stop-all"},   Item{nullptr, nullptr},        Item{"Quit Kelvarion", "quit"},
  };
  GtkWidget* menu = gtk_menu_new();
  menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  for (const Item& item : kItems) {
    GtkWidget* w = item.label != nullptr ? gtk_menu_item_new_with_label(item.label) : gtk_separator_menu_item_new();
    if (item.action != nullptr) {
      g_object_set_data(G_OBJECT(w), kActionKey, const_cast<char*>(item.action));
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer app) {
                         activate(G_APPLICATION(app),
                                  static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kActionKey)));
                       }),
                       app_);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
}

void Tray::Setup() {
  if (indicator_ || closed_) return;
  buildMenu();
  // Built as the library's own constructor does, with the fallback above.
  auto* ind = static_cast<AppIndicator*>(g_object_new(kelvarion_indicator_get_type(), "id", kIconName, "category",
                                                      "ApplicationStatus", "icon-name", kIconName, nullptr));
  indicator_.reset(ind);
  g_object_set_data(G_OBJECT(ind), kTrayKey, this);
  if (!iconThemeDir_.empty()) app_indicator_set_icon_theme_path(ind, iconThemeDir_.c_str());
  app_indicator_set_title(ind, "Kelvarion");
  app_indicator_set_menu(ind, GTK_MENU(menu_.get()));
  // The menu's first item doubles as the middle-click action.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_.get()));
  app_indicator_set_secondary_activate_target(ind, GTK_WIDGET(items->data));
  g_list_free(items);
  app_indicator_set_status(ind, visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

void Tray::SetVisible(bool visible) {
  if (closed_) return;
  visible_ = visible;
  if (!indicator_) return;
  app_indicator_set_status(indicator_.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (fallback_ != nullptr) gtk_status_icon_set_visible(fallback_, visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::Quit() {
  if (closed_) return;
  SetVisible(false);
  closed_ = true;
  // Dropping the item unregisters it from the bus and hands back the fallback icon, if
  // the library still holds one.
  indicator_.reset();
  if (fallback_ != nullptr) dropFallbackIcon(fallback_);
}

bool Tray::Notify(const std::string& title, const std::string& text) {
  if (!indicator_ || closed_ || !visible_) return false;  // no icon, no hint pointing at it
  if (!notify_is_initted() && !notify_init("Kelvarion")) return false;
  GObjectPtr<NotifyNotification> n(notify_notification_new(title.c_str(), text.c_str(), kIconName));
  notify_notification_set_timeout(n.get(), kNotificationTimeoutMs);
  g_autoptr(GError) err = nullptr;
  return notify_notification_show(n.get(), &err) != 0;
}

bool Tray::HostPresent() {
  if (notifierHostRegistered()) return true;
  return OnMainWait([] { return xembedTrayPresent(); });
}

GtkStatusIcon* Tray::makeFallbackIcon() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name(kIconName);
  gtk_status_icon_set_title(icon, "Kelvarion");
  gtk_status_icon_set_tooltip_text(icon, "Kelvarion");
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer app) {
                     activate(G_APPLICATION(app), "show");
                   }),
                   app_);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                     gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                   }),
                   menu_.get());
  gtk_status_icon_set_visible(icon, visible_ && !closed_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  fallback_ = icon;
  return icon;
}

void Tray::dropFallbackIcon(GtkStatusIcon* icon) {
  if (icon == nullptr) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (icon == fallback_) fallback_ = nullptr;
  g_object_unref(icon);
}

}  // namespace kelvarion::shell
