// The command line's end of the per-user socket (see wire.h): calls of the method table,
// one at a time, and a stream of events on a connection of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/bindings.h"
#include "base/error.h"
#include "base/fd.h"
#include "ipc/wire.h"

namespace kelvarion::ipc {

using EventFunc = std::function<void(const std::string& name, const domain::Json& args)>;

class SocketClient {
 public:
  // Connects and makes sure the program behind the socket answers (one call of
  // GetAppVersion). Fails when nothing listens, or with the refusal of a program that
  // belongs to another user.
  [[nodiscard]] static base::Result<std::unique_ptr<SocketClient>> Connect(const std::string& path);

  // One call; blocks until its answer. A connection that breaks gives a kError result.
  [[nodiscard]] app::CallResult Call(const std::string& method, const domain::Json& args);
  // Opens the event stream; `fn` runs on a background thread for each event, in order.
  // Returns once the program has confirmed the subscription, so no later event is missed.
  [[nodiscard]] base::Status Subscribe(EventFunc fn);

 private:
  SocketClient(std::string path, base::Fd fd);

  std::string path_;
  std::mutex mu_;  // one call at a time on the connection
  base::Fd fd_;
  std::unique_ptr<LineReader> reader_;
};

}  // namespace kelvarion::ipc
