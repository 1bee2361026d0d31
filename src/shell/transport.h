// The window's native transport between the page and the method table: the names both
// sides use, the decoding of a page call, and the gate that holds events back until the
// page can receive them.
//
// The contract with the page:
//   call   window.webkit.messageHandlers.kelvarion.postMessage({method: "Name", args: [...]})
//          returns a promise: resolved with the method's JSON result (null for none),
//          rejected with the error's message text.
//   ready  the page calls the pseudo-method "__ready" once its event dispatcher is in
//          place; events raised before that are queued and delivered then, in order.
//   events the shell calls window.__kelvarionEmit(name, argsArray).
// A reload closes the gate again until the next "__ready".
//
// Plain values; EventGate is used on the GTK main thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::shell {

inline constexpr const char* kMessageHandler = "kelvarion";
inline constexpr std::string_view kReadyMethod = "__ready";
inline constexpr const char* kEventDispatcher = "__kelvarionEmit";

struct PageCall {
  std::string method;
  domain::Json args;  // always an array
};

// Decodes a message's JSON text: an object with a string "method" and, when present, an
// array "args" (absent or null means no arguments).
[[nodiscard]] base::Result<PageCall> ParseCall(std::string_view json);

struct PageEvent {
  std::string name;
  domain::Json args;
};

class EventGate {
 public:
  // At most this many events wait for a page that never says it is ready; the oldest go.
  static constexpr std::size_t kMaxQueued = 10000;

  // The event to deliver now, or nothing when it was queued.
  [[nodiscard]] std::optional<PageEvent> Offer(PageEvent event);
  // The page is ready: returns the queued events in order; later ones pass at once.
  [[nodiscard]] std::vector<PageEvent> Open();
  // The page is (re)loading: events queue again.
  void Close() { open_ = false; }
  [[nodiscard]] bool IsOpen() const { return open_; }

 private:
  bool open_ = false;
  std::deque<PageEvent> queued_;
};

}  // namespace kelvarion::shell
