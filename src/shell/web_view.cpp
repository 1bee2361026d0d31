/*
 * Hosts the page in a WebKit view with its own context, serves its files from memory through a
 * custom scheme, and carries calls and events between page and program. The constructor wires four
 * handlers: scheme requests go to onSchemeRequest, navigation choices to onDecidePolicy, load
 * steps to onLoadChanged and page messages to onScriptMessage. A call is parsed on the main
 * thread, run on a detached thread through the bindings, and answered on the main thread through a
 * PendingReply both sides share. Events pass through gate_: a starting load closes it, the ready
 * call opens it and flushes what it held, and Emit dispatches at once only when the gate hands the
 * event back.
 */
#include "shell/web_view.h"

#include <atomic>
#include <exception>
#include <string_view>
#include <thread>

#include "shell/acceleration.h"
#include "shell/trace.h"
#include "webassets/webassets.h"

namespace kelvarion::shell {
namespace {

using domain::Json;

// Opaque RGB 13, 17, 23, shown wherever the page has not drawn yet.
constexpr GdkRGBA kBackground{13 / 255.0, 17 / 255.0, 23 / 255.0, 1.0};

// JSON text for the page; text that is not valid UTF-8 (an engine's output in a message)
// is repaired rather than refused.
std::string jsonText(const Json& value) {
  // Indent -1 gives compact one-line JSON, ensure_ascii false keeps UTF-8 as is, and the replace
  // handler puts U+FFFD in place of invalid bytes instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool isWebAddress(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// One page call waiting for its answer: the reply handle and the context to build the
// answer in, both held until the answer is given on the main thread.
class PendingReply {
 public:
  // Takes its own references, so the reply and context outlive the signal handler while a worker
  // thread computes the answer.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }

  void Answer(const app::CallResult& r) {
    // Every kind other than kOk reaches the page as an error message.
    if (r.kind != app::CallResult::Kind::kOk) {
      webkit_script_message_reply_return_error_message(reply_, r.message.c_str());
      return;
    }
    // The value is serialised and parsed again in the page's own context, so the page gets a
    // JavaScript value rather than a string.
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context_.get(), jsonText(r.value).c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
};

void respond(WebKitURISchemeRequest* request, int status, std::string_view mime,
             std::string_view body) {
  // The bytes are static: the stream reads them in place.
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(body.data(), gssize(body.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), gint64(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), guint(status),
                                        status == 200 ? "OK" : "Not Found");
  const std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // Scripts see a Content-Type only through the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Stops the engine from guessing a type other than the one stated.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

WebView::WebView(WebViewOptions options) : options_(std::move(options)) {
  GObjectPtr<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", options_.dataDir.c_str(),
                                      "base-cache-directory", options_.cacheDir.c_str(), nullptr));
  // A data manager of its own places local storage and caches in the folders the options name.
  context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_.get(), "kelvarion", &WebView::onSchemeRequest,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "kelvarion");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvarion");

  content_.reset(webkit_user_content_manager_new());
  // The with-reply variant lets the page wait for an answer to each message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         kMessageHandler, nullptr);
  // The detail after "::" limits the handler to messages sent to this one handler name.
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&WebView::onScriptMessage), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content_.get(), nullptr));
  webkit_web_view_set_background_color(view_, &kBackground);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   AccelerationFromEnvironment());
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebView::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebView::onLoadChanged), this);
  if (Tracing()) traceStartUp();
}

void WebView::traceStartUp() {
  g_signal_connect(context_.get(), "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { Trace("web process asked for"); }),
                   nullptr);
  // The view's first frame once the page is committed: WebKit has content to show.
  g_signal_connect_after(view_, "draw",
                         G_CALLBACK(+[](GtkWidget* view, cairo_t*, gpointer) -> gboolean {
                           // Shared by every draw, so the step is traced once per process.
                           static std::atomic<bool> seen{false};
                           if (webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)) != nullptr &&
                               !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) {
                             TraceOnce(seen, "view drawn after the page loaded");
                           }
                           // FALSE lets the view's own drawing and other handlers go on.
                           return FALSE;
                         }),
                         nullptr);
}

void WebView::Load() { webkit_web_view_load_uri(view_, kPageURI); }

bool WebView::showsOwnPage() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && std::string_view(uri).starts_with(kPageURI);
}

void WebView::onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const webassets::Asset* file = nullptr;
  // Requests outside the page's prefix are never looked up and get the 404 text.
  if (uri.starts_with(kPageURI))
    file = webassets::FindAsset(webkit_uri_scheme_request_get_path(request));
  if (file) {
    respond(request, 200, file->mime, file->bytes);
  } else {
    respond(request, 404, "text/plain; charset=utf-8", "not found");
  }
}

gboolean WebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves the decision to WebKit.
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigations within the page itself are allowed; a new-window request is refused even for
  // a page address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url.starts_with(kPageURI)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else would put a foreign page next to the method table.
  webkit_policy_decision_ignore(decision);
  auto* w = static_cast<WebView*>(self);
  // The browser opens only an http(s) address from a user gesture, and only when a callback was
  // given; a script's own redirect to https is just dropped.
  if (isWebAddress(url) && webkit_navigation_action_is_user_gesture(action) &&
      w->options_.openExternal) {
    w->options_.openExternal(url);
  }
  // TRUE tells WebKit the decision has been made.
  return TRUE;
}

void WebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (Tracing()) {
    static constexpr const char* kSteps[] = {"page load started", "page load redirected",
                                             "page load committed", "page load finished"};
    // One flag per WebKitLoadEvent value 0 to 3, matching kSteps, so each step is traced once.
    static std::atomic<bool> seen[4];
    TraceOnce(seen[event], kSteps[event]);
  }
  // A new document has no dispatcher yet: hold events until it says it is ready.
  if (event == WEBKIT_LOAD_STARTED) static_cast<WebView*>(self)->gate_.Close();
}

gboolean WebView::onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WebView*>(self)->handleCall(value, reply);
  // TRUE tells WebKit the reply will be given, here possibly later from the main loop.
  return TRUE;
}

void WebView::handleCall(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Checked on every call, so messages from any other document get an error instead of reaching
  // the bindings.
  if (!showsOwnPage()) {
    webkit_script_message_reply_return_error_message(
        reply, "calls are accepted only from the Kelvarion page");
    return;
  }
  // A value that cannot be serialised goes on as empty text for ParseCall to judge.
  g_autofree char* json = jsc_value_to_json(value, 0);
  base::Result<PageCall> call = ParseCall(json != nullptr ? json : "");
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().message().c_str());
    return;
  }
  // Shared so the worker thread and the main-thread task can both hold it; the reply is released
  // after the last copy goes.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  static std::atomic<bool> firstList{false}, firstReady{false};
  if (call->method == "ListInstances") TraceOnce(firstList, "first ListInstances asked");
  // The ready call runs on the main thread: held events are dispatched first, then the empty
  // answer resolves the page's call.
  if (call->method == kReadyMethod) {
    TraceOnce(firstReady, "page ready (events subscribed)");
    for (const PageEvent& e : gate_.Open()) dispatch(e);
    pending->Answer({});
    return;
  }
  // The lambda keeps its own copy of the bindings pointer, and the thread is detached, so the
  // WebView never waits for it.
  std::thread([bindings = options_.bindings, call = std::move(*call), pending] {
    app::CallResult r;
    try {
      r = bindings->Call(call.method, call.args);
    } catch (const std::exception& e) {
      // An exception becomes an error named after the method, e.g. "ListInstances: " followed by
      // its text.
      r = {app::CallResult::Kind::kError, nullptr, call.method + ": " + e.what()};
    }
    // The answer must be given on the main thread, so it is queued there with the result moved in.
    OnMain([pending, r = std::move(r), list = call.method == "ListInstances"] {
      pending->Answer(r);
      static std::atomic<bool> answered{false};
      if (list) TraceOnce(answered, "first ListInstances answered");
    });
  }).detach();
}

void WebView::Emit(PageEvent event) {
  // Offer returns the event when the gate is open and keeps it otherwise.
  if (std::optional<PageEvent> now = gate_.Offer(std::move(event))) dispatch(*now);
}

void WebView::dispatch(const PageEvent& event) {
  // The name and the arguments travel as values, never spliced into script text.
  static const std::string body = std::string("const f = window.") + kEventDispatcher +
                                  "; if (typeof f === 'function') f(name, JSON.parse(args));";
  // The a{sv} dictionary becomes the function's named arguments name and args, which the body
  // reads.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "args", g_variant_new_string(jsonText(event.args).c_str()));
  // Length -1 means the body is null-terminated; no script world is named, and kPageURI is given
  // as the source address.
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, g_variant_builder_end(&args), nullptr, kPageURI, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        // A failing listener is the page's business; only the result is released here.
        g_autoptr(GError) err = nullptr;
        GObjectPtr<JSCValue> done(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &err));
      },
      nullptr);
}

}  // namespace kelvarion::shell
