#include "shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "base/files.h"
#include "base/log.h"
#include "ipc/lock.h"
#include "ipc/server.h"
#include "ipc/wire.h"
#include "paths/paths.h"
#include "shell/gtk_shell.h"
#include "shell/trace.h"
#include "shell/tray.h"
#include "shell/web_view.h"

namespace kelvarion::shell {
namespace {

constexpr int kWidth = 850;
constexpr int kHeight = 660;
constexpr GdkRGBA kBackground{13 / 255.0, 17 / 255.0, 23 / 255.0, 1.0};
constexpr const char* kWindowCSS = "window.kelvarion { background-color: rgb(13, 17, 23); }";

// Everything the running window consists of; lives until the process ends.
struct Window {
  GtkApplication* gapp = nullptr;
  std::shared_ptr<app::App> app;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<WebView> view;
  GtkWindow* window = nullptr;
  std::shared_ptr<GtkShell> shell;
  ipc::DataLock lock;                         // this copy owns the data folder
  std::shared_ptr<ipc::SocketServer> socket;  // the command line's way in; may be empty
};

// WebKit's caches: $XDG_CACHE_HOME/kelvarion when that is absolute, else ~/.cache/kelvarion.
std::string cacheDir() {
  if (std::string xdg = base::Getenv("XDG_CACHE_HOME"); xdg.starts_with('/'))
    return paths::Join({xdg, "kelvarion"});
  return paths::Join({base::Getenv("HOME"), ".cache", "kelvarion"});
}

// The tray menu's actions. The long ones run on threads of their own so the menu and the
// window stay responsive; their errors reach the page through the manager's events.
void onAction(GSimpleAction* action, GVariant*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const std::string_view name = g_action_get_name(G_ACTION(action));
  if (name == "show") {
    if (w->shell) {
      w->shell->ShowWindow();
      w->shell->UnminimiseWindow();
    }
  } else if (name == "start-all") {
    std::thread([a = w->app] { (void)a->StartAll(); }).detach();
  } else if (name == "stop-all") {
    std::thread([a = w->app] { (void)a->StopAll(); }).detach();
  } else if (name == "quit") {
    std::thread([a = w->app] { a->ConfirmAndQuit(); }).detach();
  }
}

void addActions(Window* w) {
  for (const char* name : {"show", "start-all", "stop-all", "quit"}) {
    GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(onAction), w);
    g_action_map_add_action(G_ACTION_MAP(w->gapp), G_ACTION(action.get()));
  }
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  // The close rule may ask the user, which waits: decide on a thread of its own, and
  // keep the window until then. Closing is allowed only on the way to quitting.
  std::thread([app = static_cast<Window*>(data)->app] {
    if (!app->beforeClose()) app->Quit();
  }).detach();
  return TRUE;
}

void build(Window* w) {
  w->tray = std::make_unique<Tray>(G_APPLICATION(w->gapp), UseProductIcons());
  w->view = std::make_unique<WebView>(WebViewOptions{
      std::make_shared<app::Bindings>(w->app),
      paths::Join({paths::AppDataRoot(), "webview"}),
      cacheDir(),
      [w](const std::string& url) {
        if (auto st = w->shell->OpenURL(url); !st) base::LogWarn("{}", st.error().message());
      },
  });
  Trace("web view created");
  // The web process is the slowest part of the start: it comes up while the window is built.
  w->view->Load();
  Trace("page load asked for");

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_application(w->window, w->gapp);
  gtk_window_set_title(w->window, "Kelvarion");
  gtk_window_set_default_size(w->window, kWidth, kHeight);
  gtk_widget_set_size_request(w->view->widget(), kWidth, kHeight);
  gtk_window_set_resizable(w->window, FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "kelvarion");
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kWindowCSS, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(win),
                                            GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(win), w->view->widget());
  // The X server fills the window with the background colour from its first frame on,
  // before GTK and the page have drawn anything (else it starts black).
  gtk_widget_realize(win);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(win), &kBackground);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(win, "delete-event", G_CALLBACK(onDeleteEvent), w);

  w->shell =
      std::make_shared<GtkShell>(G_APPLICATION(w->gapp), w->window, *w->view, *w->tray, w->app);
  if (Tracing()) {
    g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       static std::atomic<bool> seen{false};
                       TraceOnce(seen, "window mapped");
                       return FALSE;
                     }),
                     nullptr);
  }
  // Before the window can be closed: the close rule needs the shell's handle.
  w->app->startup(w->socket ? w->socket->Tee(w->shell) : std::shared_ptr<app::Shell>(w->shell));
  Trace("start-up hook done (settings read, tray set up)");
  gtk_widget_show_all(win);
  Trace("window shown");
}

void onActivate(GtkApplication*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window != nullptr) {
    w->app->onSecondLaunch();  // launched again: the first copy comes forward
    return;
  }
  build(w);
}

gboolean onQuitSignal(gpointer data) {
  static_cast<Window*>(data)->app->Quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int RunWindow() {
  Trace("window code entered");
  g_set_prgname("kelvarion");  // the X window class the desktop entry names
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Error: cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    return 1;
  }
  Trace("GTK initialised");
  GtkApplication* gapp = gtk_application_new(kAppID, G_APPLICATION_DEFAULT_FLAGS);
  g_autoptr(GError) err = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &err)) {
    std::fprintf(stderr, "Error: %s\n", err->message);
    return 1;
  }
  Trace("bus name registered");
  if (g_application_get_is_remote(G_APPLICATION(gapp))) {
    // Another copy runs: it is told to come forward, and this one ends without touching
    // the store.
    const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
    g_object_unref(gapp);
    return status;
  }
  if (g_application_get_dbus_connection(G_APPLICATION(gapp)) == nullptr) {
    base::LogWarn("no D-Bus session bus: Kelvarion cannot tell whether another copy already runs");
  }

  auto lock = ipc::TryLockDataRoot("window");
  if (!lock) {
    std::fprintf(stderr, "Error: %s\n", lock.error().message().c_str());
    return 1;
  }
  // Lives until the process ends: the main loop's callbacks point into it.
  static Window w;
  w.gapp = gapp;
  w.lock = std::move(*lock);
  w.app = app::App::NewApp();
  Trace("application object made (store opened, manager made, statuses reconciled)");
  if (auto socket =
          ipc::SocketServer::Listen(ipc::SocketPath(), std::make_shared<app::Bindings>(w.app))) {
    w.socket = *socket;
  } else {
    base::LogWarn("commands cannot reach this copy: {}", socket.error().message());
  }
  addActions(&w);
  g_signal_connect(gapp, "activate", G_CALLBACK(onActivate), &w);
  g_unix_signal_add(SIGINT, onQuitSignal, &w);
  g_unix_signal_add(SIGTERM, onQuitSignal, &w);

  const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
  // Detached tasks may still run: end without static destructors, as the quit path does.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kelvarion::shell
