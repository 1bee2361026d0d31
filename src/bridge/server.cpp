#include "bridge/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <charconv>
#include <expected>

#include "base/files.h"
#include "base/json.h"
#include "bridge/connection.h"
#include "bridge/request.h"

namespace kelvarion::bridge {

using base::Fail;
using domain::Json;

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr size_t kWorkers = 64;
// The page's placeholder, and what the bridge puts in its place so the page knows it
// talks to this bridge.
constexpr std::string_view kBridgePlaceholder = "<meta name=\"kelvarion-bridge\" content=\"\" />";
constexpr std::string_view kBridgeMarker = "<meta name=\"kelvarion-bridge\" content=\"http\" />";

void sendJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(ResponseText(body), "application/json");
}

// A request refused before its body was read: the connection cannot carry another one.
void refuse(httplib::Response& res, const Refusal& r) {
  res.set_header("Connection", "close");
  CloseAfterResponse();
  sendJSON(res, r.status, Json{{"error", r.error}});
}

// The body of a call or an answer, read up to kMaxBodyBytes (a body without an announced
// length, chunked, is cut there), or the refusal it gets.
std::expected<std::string, Refusal> readBody(const httplib::ContentReader& read) {
  std::string body;
  bool tooLarge = false;
  const bool ok = read([&](const char* data, size_t len) {
    if (body.size() + len > kMaxBodyBytes) return !(tooLarge = true);
    body.append(data, len);
    return true;
  });
  if (tooLarge) return std::unexpected(Refusal{413, "request body too large"});
  if (!ok) return std::unexpected(Refusal{400, "the request body could not be read"});
  return body;
}

RequestHead headOf(const httplib::Request& req) {
  RequestHead head{req.method,
                   req.path,
                   req.get_header_value("Host"),
                   std::nullopt,
                   req.get_header_value("Authorization"),
                   std::nullopt,
                   std::nullopt};
  if (req.has_header("Origin")) head.origin = req.get_header_value("Origin");
  if (req.has_param("token")) head.tokenParam = req.get_param_value("token");
  if (req.has_header("Content-Length"))
    head.contentLength = req.get_header_value<uint64_t>("Content-Length");
  return head;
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
    return Fail(fmt::format(
        "refusing to listen on {}: only loopback addresses (127.0.0.1, localhost) are allowed",
        std::string(text)));
  }
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return Fail(fmt::format("invalid listen address {}: the port must be a number from 0 to 65535",
                            std::string(text)));
  }
  addr.port = port;
  return addr;
}

std::string MakeToken() {
  if (std::string t = base::Getenv("KELVARION_TOKEN"); !t.empty()) return t;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    std::abort();  // no token is better than a guessable one
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

base::Result<std::unique_ptr<Server>> Server::Listen(const ListenAddress& addr, std::string token,
                                                     std::shared_ptr<app::Bindings> bindings,
                                                     AssetLookup assets) {
  std::unique_ptr<Server> s(new Server());
  s->http_ = std::make_unique<HttpServer>();
  s->host_ = addr.host;
  s->token_ = std::move(token);
  s->bindings_ = std::move(bindings);
  s->assets_ = std::move(assets);
  // Calls that wait (a start's health wait, a download) and event streams each hold a
  // worker for a long time: give the pool room for them. Event streams are capped well
  // below the pool's size, so calls always find workers of their own.
  static_assert(kWorkers >= 3 * kMaxEventStreams);
  s->http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Stopping waits for every idle kept-alive connection to time out: keep that short, so
  // an open browser tab does not hold up the end of the program for seconds. Reconnecting
  // over loopback costs nothing worth mentioning.
  s->http_->set_keep_alive_timeout(1);
  // The library's default also sets SO_REUSEPORT, with which a second program could bind
  // the same port and take every other connection: a port in use must be refused.
  s->http_->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s->routes();
  if (addr.port == 0) {
    s->port_ = s->http_->bind_to_any_port(addr.host);
  } else if (s->http_->bind_to_port(addr.host, addr.port)) {
    s->port_ = addr.port;
  } else {
    s->port_ = -1;
  }
  if (s->port_ <= 0)
    return Fail(
        fmt::format("listen on {}:{}: address in use or not available", addr.host, addr.port));
  return s;
}

Server::~Server() { Stop(); }

std::string Server::URL() const {
  return fmt::format("http://{}:{}/?token={}", host_, port_, token_);
}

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

  // Host and Origin first: a request from another site is refused before anything else;
  // then a call's token and announced size, all before its body is read. A refusal ends
  // its connection with the body unread (connection.h).
  h.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    HeadJudged();
    if (auto refusal = ScreenHead(headOf(req), host_, port_, token_)) {
      refuse(res, *refusal);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for leave to send its body (Expect: 100-continue) gets the same
  // answer before sending it.
  h.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = ScreenHead(headOf(req), host_, port_, token_)) {
      refuse(res, *refusal);
      return refusal->status;
    }
    return 100;
  });
  // Whatever escapes a handler still answers in JSON.
  h.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        sendJSON(res, 500, Json{{"error", what}});
      });

  const auto authorised = [this](const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && SameSecret(std::string_view(auth).substr(7), token_))
      return true;
    return req.has_param("token") && SameSecret(req.get_param_value("token"), token_);
  };

  h.Post(R"(/api/call/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& read) {
    const std::string method = req.matches[1];
    if (!bindings_->Has(method)) return refuse(res, {404, "unknown method " + method});
    const auto body = readBody(read);
    if (!body) return refuse(res, body.error());
    auto args = DecodeArguments(method, *body);
    if (!args) return sendJSON(res, 400, Json{{"error", args.error().message()}});
    app::CallResult r;
    try {
      r = bindings_->Call(method, *args);
    } catch (const std::exception& e) {
      return sendJSON(res, 200, Json{{"error", std::string(e.what())}});
    }
    switch (r.kind) {
      case app::CallResult::Kind::kOk:
        return sendJSON(res, 200, Json{{"result", r.value}});
      case app::CallResult::Kind::kError:
        return sendJSON(res, 200, Json{{"error", r.message}});
      case app::CallResult::Kind::kUnknownMethod:
        return sendJSON(res, 404, Json{{"error", r.message}});
      case app::CallResult::Kind::kBadArguments:
        return sendJSON(res, 400, Json{{"error", r.message}});
    }
  });

  h.Get("/api/events", [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) return sendJSON(res, 401, Json{{"error", "unauthorized"}});
    if (streams_.fetch_add(1) >= kMaxEventStreams) {
      streams_.fetch_sub(1);
      return sendJSON(res, 503, Json{{"error", "too many event streams"}});
    }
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
        // The response's end, however it ends, gives the stream's place back.
        [this, sub](bool) {
          hub_.Unsubscribe(sub);
          streams_.fetch_sub(1);
        });
  });

  h.Post(R"(/api/dialog/([A-Za-z0-9_]+))",
         [this, authorised](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) {
           if (!authorised(req)) return refuse(res, {401, "unauthorized"});
           const auto body = readBody(read);
           if (!body) return refuse(res, body.error());
           const Json args = base::ParseJson<Json>(*body).value_or(Json());
           if (!args.is_array() || args.size() != 1 || !args[0].is_string()) {
             return sendJSON(res, 400,
                             Json{{"error", "the body must be a JSON array with the answer text"}});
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
