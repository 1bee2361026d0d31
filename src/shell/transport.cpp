/*
 * Turns a page message into a PageCall and holds events back until the page is ready. ParseCall
 * checks the message's shape step by step and names the method in any argument error. EventGate
 * either passes an event through while it is open, or queues it, keeping only the newest events,
 * until Open hands them back in order.
 */
#include "shell/transport.h"

#include "base/json.h"

namespace kelvarion::shell {

base::Result<PageCall> ParseCall(std::string_view json) {
  // Through the bounded reader: whatever runs in the web view (a page it was sent to, a
  // script injected into one) can post a message.
  auto parsed = base::ParseJson<domain::Json>(json);
  if (!parsed)
    return base::Fail("a call must be an object {method, args}: " + parsed.error().message());
  const domain::Json& msg = *parsed;
  if (!msg.is_object()) return base::Fail("a call must be an object {method, args}");
  const auto method = msg.find("method");
  if (method == msg.end() || !method->is_string() || method->get<std::string>().empty()) {
    return base::Fail("a call needs the method's name as a string");
  }
  // The arguments start as an empty array, so an absent or null "args" gives [].
  PageCall call{method->get<std::string>(), domain::Json::array()};
  if (const auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    // The method name is already known at this point, so the error can say which call was
    // malformed.
    if (!args->is_array()) return base::Fail(call.method + ": arguments must be an array");
    call.args = *args;
  }
  return call;
}

// When the queue is full, the oldest event goes before the new one is appended, so the queue never
// exceeds kMaxQueued.
std::optional<PageEvent> EventGate::Offer(PageEvent event) {
  if (open_) return event;
  if (queued_.size() == kMaxQueued) queued_.pop_front();
  queued_.push_back(std::move(event));
  return std::nullopt;
}

// Moves the queued events out and then empties the queue, so a second Open returns nothing.
std::vector<PageEvent> EventGate::Open() {
  open_ = true;
  std::vector<PageEvent> out(std::make_move_iterator(queued_.begin()),
                             std::make_move_iterator(queued_.end()));
  queued_.clear();
  return out;
}

}  // namespace kelvarion::shell
