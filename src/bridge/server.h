// The browser bridge of `kelvarion serve`: the page's method table and events over HTTP
// on a loopback address.
//
//   POST /api/call/<Method>   body: JSON array of arguments; header
//                             "Authorization: Bearer TOKEN" → 200 {"result": …} or
//                             200 {"error": "…"}; 401 without the token; 404 for an
//                             unknown method; 400 for arguments that do not fit.
//   GET  /api/events?token=   text/event-stream: "event: <name>" + "data: <JSON array>";
//                             a comment line every 15 s keeps it open. At most 16 at
//                             once; beyond that 503 {"error": "too many event streams"}.
//   POST /api/dialog/<id>     body: JSON array [answer]; the page's answer to a
//                             question of "dialog:question" (questions.h) → 200
//                             {"result": null}, or 404 when no such question waits.
// A call's token is checked, and a body announced larger than 1 MiB refused with 413,
// before the body is read; a body that turns out larger is cut there with 413 too.
// Every answer of /api/ is JSON, also when a handler fails unexpectedly.
//   GET  anything else        the page's files; no token needed.
//   anything else             404 {"error": "not found"}, its body unread.
// Every request whose Host is not the listening address (or localhost:PORT), or whose
// Origin is present and not that address, gets 403: another site in the browser cannot
// drive the bridge, by link or by DNS rebinding.
// A refused request's body is never read into memory: its connection closes after the
// answer (connection.h), as does one whose head is over 64 KiB (431). What a client sends
// costs the server a few KiB per connection, token or not.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bindings.h"
#include "base/error.h"
#include "bridge/event_hub.h"
#include "bridge/questions.h"

namespace httplib {
class Server;
}

namespace kelvarion::bridge {

struct StaticFile {
  std::string_view mime;
  std::string_view bytes;
};
// The page's file at a path without the leading "/" ("index.html", "assets/x.js").
using AssetLookup = std::function<std::optional<StaticFile>(std::string_view path)>;

struct ListenAddress {
  std::string host;  // an IPv4 loopback address
  int port = 0;      // 0: any free port
};
// Parses "HOST:PORT" or "PORT"; only loopback hosts (127.0.0.0/8, "localhost") pass.
[[nodiscard]] base::Result<ListenAddress> ParseListen(std::string_view text);

// KELVARION_TOKEN when set and not empty, else 32 random bytes in hex.
[[nodiscard]] std::string MakeToken();

class Server {
 public:
  // Binds the address; serving starts with Run().
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(
      const ListenAddress& addr, std::string token, std::shared_ptr<app::Bindings> bindings,
      AssetLookup assets);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT/?token=TOKEN"
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] EventHub& hub() { return hub_; }
  [[nodiscard]] Questions& questions() { return questions_; }

  // Serves until Stop(); call from one thread.
  void Run();
  // Ends every waiting question, closes every event stream and stops serving; safe from any thread,
  // more than once.
  void Stop();

 private:
  Server() = default;
  void routes();

  std::unique_ptr<httplib::Server> http_;
  std::string host_;
  int port_ = 0;
  std::string token_;
  std::shared_ptr<app::Bindings> bindings_;
  AssetLookup assets_;
  EventHub hub_;
  Questions questions_{hub_};
  std::atomic<bool> stopped_{false};
  std::atomic<int> streams_{0};  // event streams open now
};

}  // namespace kelvarion::bridge
