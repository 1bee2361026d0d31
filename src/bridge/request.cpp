/*
 * ScreenHead judges a request's head before its body is read. It checks Host and Origin, then
 * method and path, then the token, then the announced body length. It returns the first refusal
 * that applies, or nullopt when the request may go on. DecodeArguments and ResponseText turn a
 * call's JSON body into arguments and a result into text.
 */
#include "bridge/request.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/json.h"

namespace kelvarion::bridge {
namespace {

// Whether `path` is `prefix` and a name of the routes' alphabet ([A-Za-z0-9_]+).
bool isNamed(std::string_view path, std::string_view prefix) {
  // The name must be non-empty: "/api/call/" alone fails, "/api/call/Get_1" passes, and
  // "/api/call/a/b" fails on the slash.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  return std::ranges::all_of(path.substr(prefix.size()), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// Unequal lengths return false at once; equal ones are compared with CRYPTO_memcmp, whose running
// time does not depend on where the bytes differ.
bool SameSecret(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::optional<Refusal> ScreenHead(const RequestHead& head, const std::string& listenHost, int port,
                                  const std::string& token) {
  const std::string portText = std::to_string(port);
  const bool hostOK =
      head.host == listenHost + ":" + portText || head.host == "localhost:" + portText;
  if (!hostOK || (head.origin && *head.origin != "http://" + head.host))
    return Refusal{403, "forbidden"};
  // GET and HEAD pass here without any token check.
  if (head.method == "GET" || head.method == "HEAD") return std::nullopt;
  if (head.method != "POST" ||
      !(isNamed(head.path, "/api/call/") || isNamed(head.path, "/api/dialog/")))
    return Refusal{404, "not found"};
  const std::string_view auth = head.authorization;
  // The token may come as "Bearer <token>" in Authorization, where substr(7) skips "Bearer ", or
  // as the token parameter.
  const bool authorised = (auth.starts_with("Bearer ") && SameSecret(auth.substr(7), token)) ||
                          (head.tokenParam && SameSecret(*head.tokenParam, token));
  if (!authorised) return Refusal{401, "unauthorized"};
  // This is checked after the token, so an oversized request with a wrong token gets 401, not 413.
  // A head without Content-Length passes this check.
  if (head.contentLength && *head.contentLength > kMaxBodyBytes)
    return Refusal{413, "request body too large"};
  return std::nullopt;
}

base::Result<domain::Json> DecodeArguments(const std::string& method, std::string_view body) {
  auto args = base::ParseJson<domain::Json>(body);
  if (!args || !args->is_array()) {
    return base::Fail(method + ": the body must be a JSON array of arguments" +
                      (args ? "" : " (" + args.error().message() + ")"));
  }
  return std::move(*args);
}

std::string ResponseText(const domain::Json& body) {
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing, so writing a
  // result with such text does not fail.
  return body.dump(-1, ' ', false, domain::Json::error_handler_t::replace);
}

}  // namespace kelvarion::bridge
