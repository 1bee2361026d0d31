// The bridge's judgement of a request, apart from the HTTP server so it can be tested and
// fuzzed on its own: what the head alone decides (before any body is read) and how a
// call's body becomes its arguments. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::bridge {

// Bodies of calls are small JSON arrays; anything larger is refused unread.
inline constexpr uint64_t kMaxBodyBytes = 1 << 20;
// Open event streams at once; each holds a worker of the server for as long as it lasts.
inline constexpr int kMaxEventStreams = 16;

struct RequestHead {
  std::string method;  // "GET", "POST", ...
  std::string path;
  std::string host;
  std::optional<std::string> origin;
  std::string authorization;              // the Authorization header, "" when absent
  std::optional<std::string> tokenParam;  // ?token=
  std::optional<uint64_t> contentLength;  // nullopt without the header (or chunked)
};

struct Refusal {
  int status = 0;
  std::string error;
};

// The answer a request gets from its head alone, or nullopt to go on. In this order: 403
// when Host is not the listening address (or localhost:PORT) or an Origin differs from
// it; GET and HEAD go on; a POST to a call (/api/call/NAME) or an answer (/api/dialog/ID)
// gets 401 without the token and 413 for a body announced larger than kMaxBodyBytes;
// anything else gets 404 "not found", as nothing else takes a body or has an answer.
[[nodiscard]] std::optional<Refusal> ScreenHead(const RequestHead& head,
                                                const std::string& listenHost, int port,
                                                const std::string& token);

// Whether `given` is the token, compared in constant time.
[[nodiscard]] bool SameSecret(std::string_view given, std::string_view token);

// A call's arguments: the body as a JSON array, else "<method>: the body must be a JSON
// array of arguments".
[[nodiscard]] base::Result<domain::Json> DecodeArguments(const std::string& method,
                                                         std::string_view body);

// The JSON text of a response body; bytes that are not UTF-8 become U+FFFD, so a text
// from outside (a log line, engine output) can never make the answer fail.
[[nodiscard]] std::string ResponseText(const domain::Json& body);

}  // namespace kelvarion::bridge
