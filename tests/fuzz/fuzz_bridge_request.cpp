// Requests to the bridge: a method name on the first line, then header lines up to an
// empty line, then the body. Judging the head and decoding the arguments never crash,
// and every answer is valid JSON text, whatever bytes came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "bridge/request.h"

namespace {

std::string_view takeLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarion;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string method(takeLine(rest));
  bridge::RequestHead head{"POST", "/api/call/" + method, "",          std::nullopt,
                           "",     std::nullopt,          std::nullopt};
  for (std::string_view line = takeLine(rest); !line.empty(); line = takeLine(rest)) {
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Host") head.host = value;
    if (name == "Origin") head.origin = value;
    if (name == "Authorization") head.authorization = value;
    if (name == "Token") head.tokenParam = value;
    if (name == "Method") head.method = value;
    if (name == "Content-Length") head.contentLength = std::strtoull(value.c_str(), nullptr, 10);
  }
  domain::Json answer;
  if (auto refusal = bridge::ScreenHead(head, "127.0.0.1", 8080, "secret-token")) {
    answer = domain::Json{{"error", refusal->error}};
  } else if (auto args = bridge::DecodeArguments(method, rest)) {
    answer = domain::Json{{"result", *args}, {"method", method}};
  } else {
    answer = domain::Json{{"error", args.error().message()}, {"body", std::string(rest)}};
  }
  const std::string text = bridge::ResponseText(answer);
  // The text must read back as JSON, and the sanitiser's output must pass a strict dump.
  if (domain::Json::parse(text, nullptr, false).is_discarded()) std::abort();
  try {
    (void)domain::Json(base::ValidUTF8(rest)).dump();
  } catch (const domain::Json::exception&) {
    std::abort();
  }
  return 0;
}
