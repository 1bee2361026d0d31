// The floor for the window benchmark: the least a GTK window with one WebKit view can do.
//
// A GtkWindow of the product's size with one WebKitWebView that shows a small static page
// (a header and four rows of text) served from memory through a custom scheme, with the
// same sandbox and data folders as the product's window and WebKit's defaults for
// everything else. Whatever the product spends beyond this is its own.
//
// Usage: window_floor [--acceleration=never|always|on-demand]
//   (default: WebKit's own hardware-acceleration policy). Ends on SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTitle = "Kelvarion floor";
constexpr GdkRGBA kBackground{13 / 255.0, 17 / 255.0, 23 / 255.0, 1.0};

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title>
<style>
  body { margin: 0; font-family: system-ui, sans-serif; background: rgb(13 17 23); color: #e6edf3; }
  header { padding: 16px 20px; border-bottom: 1px solid #30363d; font-size: 18px; font-weight: 600; }
  li { list-style: none; padding: 14px 20px; border-bottom: 1px solid #21262d; }
  ul { margin: 0; padding: 0; }
  small { color: #8b949e; margin-left: 12px; }
</style></head>
<body>
  <header>Databases</header>
  <ul>
    <li>Main <small>postgresql 17 · port 5432 · running</small></li>
    <li>Cache <small>redis 7.4 · port 6379 · stopped</small></li>
    <li>Shop <small>mariadb 11.4 · port 3306 · stopped</small></li>
    <li>Legacy <small>mysql 8.0 · port 3307 · stopped</small></li>
  </ul>
</body></html>
)";

void servePage(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kPage.data(), gssize(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, gint64(kPage.size()), "text/html");
  g_object_unref(stream);
}

std::string dirOf(const char* xdgVar, const char* homeSuffix) {
  const char* xdg = std::getenv(xdgVar);
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kelvarion-floor";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + homeSuffix + "/kelvarion-floor";
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view acceleration;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--acceleration=")) {
      acceleration = arg.substr(std::strlen("--acceleration="));
    } else {
      std::fprintf(stderr, "usage: window_floor [--acceleration=never|always|on-demand]\n");
      return 2;
    }
  }
  gtk_init(&argc, &argv);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dirOf("XDG_DATA_HOME", "/.local/share").c_str(),
      "base-cache-directory", dirOf("XDG_CACHE_HOME", "/.cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "floor", servePage, nullptr, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  webkit_web_view_set_background_color(view, &kBackground);
  if (!acceleration.empty()) {
    const WebKitHardwareAccelerationPolicy policy =
        acceleration == "never"    ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
        : acceleration == "always" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), policy);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 850, 660);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  webkit_web_view_load_uri(view, "floor://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
