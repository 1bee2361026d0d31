// The bridge's HTTP server: the HTTP library's server, with each connection read through a
// stream of the bridge's own so that what a client sends is never kept beyond small bounds.
//
// Left to itself the library reads a request line or header line into memory until a line
// feed comes, however long that takes, and goes on with a connection after a response whose
// request body was never read, taking that body for the next request's line. Here:
//   - a request's head (its line and headers) may be at most kMaxHeadBytes: beyond that it
//     is answered 431 {"error": "request head too large"} and the connection closed;
//   - a request whose head the bridge did not get to judge (malformed, answered by the
//     library itself) and a request whose handler called CloseAfterResponse() (a refusal,
//     its body unread) end their connection: the answer is written, the rest of what the
//     client sends is read and dropped for a short while (so that a client still sending a
//     small body reads the answer rather than a reset), and the connection is closed.
//
// Every connection is served start to end on one worker thread, handlers included; the
// two functions below act on the connection of the calling thread (nothing elsewhere).
#pragma once

#include <httplib.h>

#include <cstddef>

namespace kelvarion::bridge {

// A request line and its header lines together; a browser's heads are a few KiB, with the
// cookies that other local servers set for 127.0.0.1.
inline constexpr size_t kMaxHeadBytes = 64 << 10;

class HttpServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

// The request's head has been judged: what its connection reads from now on is the body.
void HeadJudged();

// The connection ends once this request's answer is written; its body may stay unread.
void CloseAfterResponse();

}  // namespace kelvarion::bridge
