// The per-user socket of a running window or `kelvarion serve`: the same method table the
// page calls, and the same events, for the command line (see wire.h for the format).
//
// Only this user may use it: the socket is mode 0600 in a folder of mode 0700, and every
// connection's peer is checked with SO_PEERCRED; another user's connection is refused with
// one error line. Each connection runs on a thread of its own, its calls one after the
// other; a subscriber's events are queued per connection, so a slow reader never holds up
// the program. Safe to use from any thread.
//
// Hostile peers: a line that is not one JSON object (nested deeper than base/json.h allows,
// holding a NUL byte, longer than kMaxLine) is refused with an error line; at most 256
// connections are served at once (fewer when the descriptor limit is low: a quarter of
// it), and one more is refused at once with an error line. Listening raises the process's
// soft descriptor limit to its hard limit.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/bindings.h"
#include "app/shell.h"
#include "base/error.h"

namespace kelvarion::ipc {

class SocketServer : public std::enable_shared_from_this<SocketServer> {
 public:
  // Listens on `path`, replacing what is there: the caller holds the data root's lock, so
  // a socket left there belongs to a copy that has ended. Accepts connections of
  // `allowedUid` only.
  [[nodiscard]] static base::Result<std::shared_ptr<SocketServer>> Listen(
      const std::string& path, std::shared_ptr<app::Bindings> bindings,
      uid_t allowedUid = ::geteuid());
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Sends an event to every subscriber.
  void Publish(const std::string& name, const domain::Json& args);
  // A shell that does all that `inner` does, and also publishes every event here.
  [[nodiscard]] std::shared_ptr<app::Shell> Tee(std::shared_ptr<app::Shell> inner);

  struct State;

 private:
  explicit SocketServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelvarion::ipc
