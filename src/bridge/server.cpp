#include "bridge/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

#include <fmt/format.h>

#include "base/files.h"

namespace kelvarion::bridge {

using base::Fail;
using domain::Json;

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);
// The page's placeholder, and what the bridge puts in its place so the page knows it
// talks to this bridge.
constexpr std::string_view kBridgePlaceholder = "<meta name=\"kelvarion-bridge\" content=\"\" />";
constexpr std::string_view kBridgeMarker = "<meta name=\"kelvarion-bridge\" content=\"http\" />";

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void sendJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

base::Result<ListenAddress> ParseListen(std::string_view text) {
  ListenAddress addr{"127.0.0.1", 0};
  std::string_view portText = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    addr.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  if (addr.host == "localhost") addr.host = "127.0.0.1";
  in_addr ip{};
  if (::inet_pton(AF_INET, addr.host.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) {
    return Fail(fmt::format("refusing to listen on {}: only loopback addresses (127.0.0.1, localhost) are allowed",
                            std::string(text)));
  }
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return Fail(fmt::format("invalid listen address {}: the port must be a number from 0 to 65535", std::string(text)));
  }
  addr.port = port;
  return addr;
}

std::string MakeToken() {
  if (std::string t = base::Getenv("KELVARION_TOKEN"); !t.empty()) return t;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no token is better than a guessable one
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

base::Result<std::unique_ptr<Server>> Server::Listen(const ListenAddress& addr, std::string token,
                                                     std::shared_ptr<app::Bindings> bindings, AssetLookup assets) {
  std::unique_ptr<Server> s(new Server());
  s->http_ = std::make_unique<httplib::Server>();
  s->host_ = addr.host;
  s->token_ = std::move(token);
  s->bindings_ = std::move(bindings);
  s->assets_ = std::move(assets);
  // Calls that wait (a start's health wait, a download) and event streams each hold a
  // worker for a long time: give the pool room for them.
  s->http_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Stopping waits for every idle kept-alive connection to time out: keep that short, so
  // an open browser tab does not hold up the end of the program for seconds. Reconnecting
  // over loopback costs nothing worth mentioning.
  s->http_->set_keep_alive_timeout(1);
  s->routes();
  if (addr.port == 0) {
    s->port_ = s->http_->bind_to_any_port(addr.host);
  } else if (s->http_->bind_to_port(addr.host, addr.port)) {
    s->port_ = addr.port;
  } else {
    s->port_ = -1;
  }
  if (s->port_ <= 0) return Fail(fmt::format("listen on {}:{}: address in use or not available", addr.host, addr.port));
  return s;
}

Server::~Server() { Stop(); }

std::string Server::URL() const { return fmt::format("http://{}:{}/?token={}", host_, port_, token_); }

void Server::Run() {
  if (!stopped_) http_->listen_after_bind();
}

void Server::Stop() {
  stopped_ = true;
  questions_.CancelAll();
  hub_.Close();
  if (http_) http_->stop();
}

void Server::routes() {
  httplib::Server& h = *http_;

  // Host and Origin first: a request from another site is refused before anything else.
  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(port_);
    const bool hostOK = host == host_ + ":" + port || host == "localhost:" + port;
    const std::string origin = req.get_header_value("Origin");
    if (!hostOK || (req.has_header("Origin") && origin != "http://" + host)) {
      sendJSON(res, 403, Json{{"error", "forbidden"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const auto authorised = [this](const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && sameSecret(std::string_view(auth).substr(7), token_)) return true;
    return req.has_param("token") && sameSecret(req.get_param_value("token"), token_);
  };

  h.Post(R"(/api/call/([A-Za-z0-9_]+))", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return sendJSON(res, 401, Json{{"error", "unauthorized"}});
    const std::string method = req.matches[1];
    if (!bindings_->Has(method)) return sendJSON(res, 404, Json{{"error", "unknown method " + method}});
    const Json args = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_array()) {
      return sendJSON(res, 400, Json{{"error", method + ": the body must be a JSON array of arguments"}});
    }
    const app::CallResult r = bindings_->Call(method, args);
    switch (r.kind) {
      case app::CallResult::Kind::kOk: return sendJSON(res, 200, Json{{"result", r.value}});
      case app::CallResult::Kind::kError: return sendJSON(res, 200, Json{{"error", r.message}});
      case app::CallResult::Kind::kUnknownMethod: return sendJSON(res, 404, Json{{"error", r.message}});
      case app::CallResult::Kind::kBadArguments: return sendJSON(res, 400, Json{{"error", r.message}});
    }
  });

  h.Get("/api/events", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return sendJSON(res, 401, Json{{"error", "unauthorized"}});
    auto sub = hub_.Subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::optional<std::string> frame = sub->Next(kKeepAlive);
          if (sub->Closed() && !frame) return false;
          const std::string out = frame ? *frame : std::string(": keep-alive\n\n");
          return sink.write(out.data(), out.size());
        },
        [this, sub](bool) { hub_.Unsubscribe(sub); });
  });

  h.Post(R"(/api/dialog/([A-Za-z0-9_]+))", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return sendJSON(res, 401, Json{{"error", "unauthorized"}});
    const Json args = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_array() || args.size() != 1 || !args[0].is_string()) {
      return sendJSON(res, 400, Json{{"error", "the body must be a JSON array with the answer text"}});
    }
    if (!questions_.Answer(req.matches[1], args[0].get<std::string>())) {
      return sendJSON(res, 404, Json{{"error", "no such question"}});
    }
    sendJSON(res, 200, Json{{"result", nullptr}});
  });

  h.Get(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 404, Json{{"error", "not found"}});
  });

  h.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string_view path = req.path;
    path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const std::optional<StaticFile> file = assets_ ? assets_(path) : std::nullopt;
    if (!file) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    if (path == "index.html") {
      std::string html(file->bytes);
      if (const auto at = html.find(kBridgePlaceholder); at != std::string::npos) {
        html.replace(at, kBridgePlaceholder.size(), kBridgeMarker);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(html, std::string(file->mime));
      return;
    }
    res.set_content(std::string(file->bytes), std::string(file->mime));
  });
}

}  // namespace kelvarion::bridge
