// How a command reaches the method table: through the per-user socket of a running window
// or `kelvarion serve` (so the page there sees every change at once), or, when no copy is
// running, through an application object made in this process under the data root's lock.
// Servers such a command starts keep running after it ends; the next owner of the data
// root recognises them, as the window does after a restart.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/bindings.h"
#include "base/error.h"
#include "ipc/client.h"

namespace kelvarion::cli {

class Transport {
 public:
  virtual ~Transport() = default;

  [[nodiscard]] virtual app::CallResult Call(const std::string& method,
                                             const domain::Json& args) = 0;
  // Events from now on go to `fn`, on a background thread.
  [[nodiscard]] virtual base::Status Subscribe(ipc::EventFunc fn) = 0;
  // Waits until the release manifest is the one a running copy would use: in this
  // process, the refresh started with the manager (bounded by its own time-out).
  virtual void AwaitManifest() {}
  // Whether this command runs the manager itself.
  [[nodiscard]] virtual bool InProcess() const = 0;
  // Waits for the background work of this process that must not outlive the command: the
  // engines' version look-ups of a manager made here (each ends within its own time-out)
  // and the flushes to the disk of what it saved or restored. When servers run, a manager
  // made here hands their logs to the log keeper (logkeeper/keeper.h) before it lets go.
  virtual void Finish() {}
  // For a command that goes on without the table (following log files): finishes, then
  // lets go of the data root, so that other commands need not wait. No call after it.
  virtual void Release() {}
};

// How long a command waits for another command that holds the data root, and for a window
// or serve that holds it to answer on its socket.
inline constexpr std::chrono::seconds kCommandWait{60};
inline constexpr std::chrono::seconds kOwnerAnswerWait{10};

struct TransportOptions {
  // Whether an application made in this process looks for the engines installed on the
  // machine (running each one's --version). A `kelvarion run` whose versions are all
  // downloadable ones needs none of them.
  bool discoverEngines = true;
};

// The socket when a copy answers on it; otherwise the data root's lock and an application
// in this process. While another command holds the lock, waits for it (saying so once on
// standard error), up to kCommandWait. Fails when a window or serve holds the data root but
// does not answer (naming its pid and what to do), or when the socket belongs to another user.
[[nodiscard]] base::Result<std::unique_ptr<Transport>> OpenTransport(
    const TransportOptions& options = {});

}  // namespace kelvarion::cli
