#include "bridge/request.h"

#include <openssl/crypto.h>

#include "base/json.h"

namespace kelvarion::bridge {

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
  if (head.method != "POST" || !head.path.starts_with("/api/")) return std::nullopt;
  const std::string_view auth = head.authorization;
  const bool authorised = (auth.starts_with("Bearer ") && SameSecret(auth.substr(7), token)) ||
                          (head.tokenParam && SameSecret(*head.tokenParam, token));
  if (!authorised) return Refusal{401, "unauthorized"};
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
  return body.dump(-1, ' ', false, domain::Json::error_handler_t::replace);
}

}  // namespace kelvarion::bridge
