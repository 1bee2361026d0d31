// The web view that shows the page: its own web context (data and cache folders under
// the product's names, the WebKit sandbox on, the page served from memory under
// kelvarion://app/), the page's calls into the method table and the events out to it
// (see transport.h for the contract).
//
// Only the page at kelvarion://app/ is shown: any other navigation is refused, and an
// http(s) link the user follows opens in the default browser instead. Calls are
// accepted only while the view shows that page.
//
// Thread rules: construct and use on the GTK main thread. Each call runs on a thread of
// its own; its answer is given back on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "app/bindings.h"
#include "shell/main_thread.h"
#include "shell/transport.h"

namespace kelvarion::shell {

inline constexpr const char* kPageURI = "kelvarion://app/";

struct WebViewOptions {
  std::shared_ptr<app::Bindings> bindings;
  std::string dataDir;   // WebKit's local storage, IndexedDB, ...
  std::string cacheDir;  // WebKit's caches
  // Opens an http(s) address the user followed outside the window.
  std::function<void(const std::string& url)> openExternal;
};

class WebView {
 public:
  explicit WebView(WebViewOptions options);
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The view's widget; its container owns it.
  [[nodiscard]] GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // Loads the page.
  void Load();
  // Delivers an event now, or once the page is ready.
  void Emit(PageEvent event);

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  // Start-up trace steps of the web process, the page's load and its first frame.
  void traceStartUp();
  void handleCall(JSCValue* value, WebKitScriptMessageReply* reply);
  void dispatch(const PageEvent& event);
  [[nodiscard]] bool showsOwnPage() const;

  WebViewOptions options_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  WebKitWebView* view_ = nullptr;  // owned by its container once packed
  EventGate gate_;
};

}  // namespace kelvarion::shell
