/*
 * Puts the product's icon into the desktop tray and tells whether any tray can show it. Setup
 * builds the GTK menu first, then creates the status-notifier item; the callback it hands the item
 * turns an XEmbed GtkStatusIcon on while the item is unregistered and off once it is registered.
 * The flags setUp_, visible_ and closed_ are shared by every method: SetVisible keeps its wish
 * before Setup, and after Quit each method returns early. HostPresent asks the session bus first
 * and looks at X only on the main thread. Notify sends a libnotify notification only while the
 * icon is set up and visible.
 */
#include "shell/tray.h"

#include <gdk/gdkx.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <system_error>

#include "programs/programs.h"
#include "shell/status_notifier.h"

namespace kelvarion::shell {
namespace {

// Passed to notify_notification_set_timeout: 3000 ms, the 3 s the header promises.
constexpr int kNotificationTimeoutMs = 3000;
// Each menu item stores its action name under this key, so one captureless handler serves every
// entry.
constexpr const char* kActionKey = "kelvarion-action";
// Bounds the synchronous property read, so HostPresent blocks at most half a second on a watcher
// that does not answer.
constexpr int kBusTimeoutMs = 500;

// The status-notifier watcher's own answer to "does a host draw the items?".
bool notifierHostRegistered() {
  g_autoptr(GError) err = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return false;
  // NO_AUTO_START keeps the bus from launching a watcher just to answer this; no watcher, a
  // timeout or any error gives a null reply and so false.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &err);
  if (reply == nullptr) return false;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property comes wrapped in a variant; an answer of any other type counts as no host.
  return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

// An XEmbed tray owns the selection _NET_SYSTEM_TRAY_S<screen> of the X display.
bool xembedTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  // On Wayland or without a display there is no X selection to ask, so the answer is false.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // For screen 0 this gives "_NET_SYSTEM_TRAY_S0".
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  // An owner of 0 (None) means no tray holds the selection.
  return XGetSelectionOwner(x, selection) != 0;
}

}  // namespace

// For an executable /opt/k/bin/kelvarion the folder tried is /opt/k/share/icons, used only when it
// holds the scalable hicolor SVG; a failing existence check lands in ec and counts as absent.
std::string UseProductIcons() {
  // Installed: <prefix>/bin/kelvarion and <prefix>/share/icons; in the build folder the
  // icons are staged the same way beside the executables' folder.
  std::error_code ec;
  const std::filesystem::path exe = programs::CoreProgram();
  std::string dir;
  if (!exe.empty()) {
    const std::filesystem::path icons = exe.parent_path().parent_path() / "share" / "icons";
    if (std::filesystem::exists(
            icons / "hicolor" / "scalable" / "apps" / (std::string(kIconName) + ".svg"), ec)) {
      dir = icons.string();
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
    }
  }
  // Set even when no folder was added, so the system's themes can still supply the icon.
  gtk_window_set_default_icon_name(kIconName);
  return dir;
}

Tray::Tray(GApplication* app, std::string iconThemeDir)
    : app_(app), iconThemeDir_(std::move(iconThemeDir)) {}

Tray::~Tray() { Quit(); }

void Tray::buildFallbackMenu() {
  GtkWidget* menu = gtk_menu_new();
  // Sinking the floating reference makes menu_ the owner while no widget holds the menu.
  menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  for (const TrayMenuEntry& entry : kTrayMenu) {
    GtkWidget* w = entry.label != nullptr ? gtk_menu_item_new_with_label(entry.label)
                                          : gtk_separator_menu_item_new();
    if (entry.action != nullptr) {
      g_object_set_data(G_OBJECT(w), kActionKey, const_cast<char*>(entry.action));
      // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK;
      // the application arrives as user data.
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer app) {
                         TriggerAction(
                             G_APPLICATION(app),
                             static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kActionKey)));
                       }),
                       app_);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
}

void Tray::Setup() {
  if (setUp_ || closed_) return;
  setUp_ = true;
  // The menu is built before the item, so useFallback always has it to pass to the popup handler.
  buildFallbackMenu();
  item_ = std::make_unique<StatusNotifierItem>(
      app_, kIconName, iconThemeDir_, [this](bool registered) { useFallback(!registered); });
  // Applies any wish SetVisible stored before Setup.
  item_->SetActive(visible_);
}

void Tray::SetVisible(bool visible) {
  if (closed_) return;
  visible_ = visible;
  if (item_) item_->SetActive(visible);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (fallback_) gtk_status_icon_set_visible(fallback_.get(), visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Tray::Quit() {
  if (closed_) return;
  // Hides before setting closed_, because SetVisible ignores calls once closed.
  SetVisible(false);
  closed_ = true;
  // Dropping the item gives up its bus name, which unregisters it from the watcher.
  item_.reset();
  // With closed_ already true, this takes the removing branch and drops any XEmbed icon.
  useFallback(false);
}

bool Tray::Notify(const std::string& title, const std::string& text) {
  if (!setUp_ || closed_ || !visible_) return false;  // no icon, no hint pointing at it
  // libnotify is initialised once, on the first notification; if that fails, nothing is sent.
  if (!notify_is_initted() && !notify_init("Kelvarion")) return false;
  GObjectPtr<NotifyNotification> n(notify_notification_new(title.c_str(), text.c_str(), kIconName));
  notify_notification_set_timeout(n.get(), kNotificationTimeoutMs);
  g_autoptr(GError) err = nullptr;
  return notify_notification_show(n.get(), &err) != 0;
}

bool Tray::HostPresent() {
  if (notifierHostRegistered()) return true;
  // The bus check runs on the calling thread; the X look-up is handed to the main thread, which
  // alone may touch GDK.
  return OnMainWait([] { return xembedTrayPresent(); });
}

void Tray::useFallback(bool use) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!use || closed_) {
    if (fallback_) gtk_status_icon_set_visible(fallback_.get(), FALSE);
    fallback_.reset();
    return;
  }
  // Repeated requests keep the icon already made.
  if (fallback_) return;
  fallback_.reset(gtk_status_icon_new_from_icon_name(kIconName));
  GtkStatusIcon* icon = fallback_.get();
  gtk_status_icon_set_title(icon, "Kelvarion");
  gtk_status_icon_set_tooltip_text(icon, "Kelvarion");
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer app) {
                     TriggerAction(G_APPLICATION(app), "show");
                   }),
                   app_);
  // The popup-menu signal passes a button and a time before the user data, which here is the menu
  // built in Setup.
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                     gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                   }),
                   menu_.get());
  // The new icon takes the current wish, so a hidden tray stays hidden.
  gtk_status_icon_set_visible(icon, visible_);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace kelvarion::shell
