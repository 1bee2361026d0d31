// Outgoing HTTP(S) and file:// transfers over libcurl.
//
// One call, Perform, streams one GET to a sink: the sink sees the head of the final
// response (after redirects) once, then the body in pieces, and may stop the transfer at
// either point, and the caller may stop it from another thread. Failures are split the way callers
// report them: a request that cannot even be built is the call's error; a transport failure or
// time-out is reported in the outcome, together with whether the response head had already arrived.
//
// Redirects may lead only to http and https addresses. file:// addresses are read from
// the local file system: they have no status (0) and no head of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvarion::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Request(std::string address, Headers extra = {})
      : url(std::move(address)), headers(std::move(extra)) {}

  std::string url;
  Headers headers;
  // Overall limit for connection, redirects, head and body; zero means none.
  std::chrono::milliseconds timeout{0};
  long maxRedirects = 10;
  // When set (and the address is http or https), sends "Range: bytes=N-".
  std::optional<int64_t> rangeFrom;
  // The largest piece of body handed to Sink::onData at once; zero keeps the library's
  // default (16 KiB). Large transfers use a bigger piece to save calls.
  long bufferSize = 0;
  // A stop asked for here ends the transfer within about a second (also while the server
  // sends nothing); the outcome's error then reads "cancelled".
  std::stop_token stop;
};

struct ResponseHead {
  long status = 0;             // 0 for file:// addresses
  int64_t contentLength = -1;  // -1 when the response announced none
  std::string effectiveURL;    // the address after redirects
  bool isFile = false;         // read from the local file system
};

struct Sink {
  // Called once, before the first piece of the body; return false to stop.
  std::function<bool(const ResponseHead&)> onHead;
  // Called for each piece of the body; return false to stop.
  std::function<bool(std::string_view)> onData;
};

struct Outcome {
  bool headReceived = false;
  ResponseHead head;
  // The transport failure or time-out, if any; nullopt when the transfer completed or the
  // sink stopped it.
  std::optional<base::Error> error;
  bool stoppedBySink = false;
};

// The three headers every request of the program carries: "User-Agent" (`userAgent`),
// "X-Kelvarion-Client" and "Origin".
[[nodiscard]] Headers ProductHeaders(const std::string& userAgent);

// Runs one GET. The error result is only for a request that cannot be built (a malformed
// address or an unsupported scheme).
[[nodiscard]] base::Result<Outcome> Perform(const Request& request, const Sink& sink);

// Runs one GET and gathers the body (for small documents such as manifests).
struct Collected {
  Outcome outcome;
  std::string body;
};
[[nodiscard]] base::Result<Collected> GetToString(const Request& request);

}  // namespace kelvarion::net
