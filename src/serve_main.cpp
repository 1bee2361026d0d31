// kelvarion-serve: the application served to a browser on this machine (`kelvarion serve
// [--listen 127.0.0.1:PORT] [--new-token]`, which starts this program in its own place). Apart from
// the core because the HTTP library initialises OpenSSL (its error texts, its configuration) as
// soon as it is loaded: every other command would pay for that at each start.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <optional>

#include "bridge/serve.h"
#include "desktop/desktop.h"
#include "webassets/webassets.h"

namespace {

using namespace kelvarion;

std::optional<bridge::StaticFile> pageFile(std::string_view path) {
  const webassets::Asset* a = webassets::FindAsset(path);
  if (a == nullptr) return std::nullopt;
  return bridge::StaticFile{a->mime, a->bytes};
}

}  // namespace

int main(int argc, char** argv) {
  // The core's own words: `kelvarion serve [--listen …]` (see main.cpp for the help text).
  CLI::App parser{"Kelvarion served to a browser on this machine.", "kelvarion"};
  std::string listen = "127.0.0.1:0";
  CLI::App* serve = parser.add_subcommand("serve", "Serve the application to a browser");
  serve->add_option("--listen", listen, "Loopback address and port to listen on");
  bool newToken = false;
  serve->add_flag("--new-token", newToken, "A new token for the page's address");
  parser.require_subcommand(1);
  try {
    parser.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parser.exit(e) == 0 ? 0 : 2;
  }
  auto addr = bridge::ParseListen(listen);
  if (!addr) {
    fmt::print(stderr, "Error: {}\n", addr.error().message());
    return 2;
  }
  return bridge::RunServe({*addr, pageFile, desktop::Open, newToken});
}
