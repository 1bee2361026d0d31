// The command line's end of the per-user socket (see wire.h): calls of the method table,
// one at a time, and a stream of events on a connection of its own.
//
// No call waits forever on a program that cannot answer: a call gives up once the program
// behind the socket has been stopped (SIGSTOP, Ctrl+Z) for kStoppedWait, and a call that
// should be quick once kAnswerWait has passed without an answer. Calls that wait for
// servers or downloads (starts, stops, deletes, downloads) have no other limit. A call that
// gave up leaves the connection unusable: its answer may still come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/bindings.h"
#include "base/error.h"
#include "base/fd.h"
#include "ipc/wire.h"

namespace kelvarion::ipc {

using EventFunc = std::function<void(const std::string& name, const domain::Json& args)>;

// How long a stopped program is waited for, whatever the call.
inline constexpr std::chrono::seconds kStoppedWait{5};
// How long a quick call (a query, a setting, a creation request) may go unanswered.
inline constexpr std::chrono::seconds kAnswerWait{30};
// How long the first call, which shows that the program answers at all, may take.
inline constexpr std::chrono::seconds kHelloWait{5};

class SocketClient {
 public:
  // Connects and makes sure the program behind the socket answers (one call of
  // GetAppVersion, within kHelloWait). Fails with a not-found error when nothing listens;
  // otherwise with the refusal of the program (another user's, too many connections), or
  // with the reason it does not answer, naming its process id and what to do.
  [[nodiscard]] static base::Result<std::unique_ptr<SocketClient>> Connect(const std::string& path);

  // One call; blocks until its answer or until it gives up (see above). A connection that
  // breaks gives a kError result.
  [[nodiscard]] app::CallResult Call(const std::string& method, const domain::Json& args);
  // Opens the event stream; `fn` runs on a background thread for each event, in order.
  // Returns once the program has confirmed the subscription, so no later event is missed.
  [[nodiscard]] base::Status Subscribe(EventFunc fn);

  // The process id of the program behind the socket.
  [[nodiscard]] pid_t peer() const { return peer_; }

 private:
  SocketClient(std::string path, base::Fd fd);
  app::CallResult call(const std::string& method, const domain::Json& args,
                       std::optional<std::chrono::seconds> limit);

  std::string path_;
  std::mutex mu_;  // one call at a time on the connection
  base::Fd fd_;
  pid_t peer_ = 0;
  std::unique_ptr<LineReader> reader_;
};

}  // namespace kelvarion::ipc
