// kelvarion: the program's entry point.
//
//   kelvarion                 the application in its window
//   kelvarion --version       the version
//   kelvarion serve [--listen 127.0.0.1:PORT] [--new-token]
//                             the application served to a browser on this machine
//   kelvarion ls|new|start|stop|…  the command line (see cli/commands.h)
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bridge/serve.h"
#include "cli/commands.h"
#include "cli/session.h"
#include "desktop/desktop.h"
#include "shell/window.h"
#include "version/version.h"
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
  CLI::App parser{"Kelvarion runs local database servers side by side.", "kelvarion"};
  bool showVersion = false;
  parser.add_flag("--version", showVersion, "Print the version and exit");
  std::string listen = "127.0.0.1:0";
  CLI::App* serve =
      parser.add_subcommand("serve", "Serve the application to a browser on this machine");
  bool newToken = false;
  serve->add_flag("--new-token", newToken,
                  "A new token for the page's address (else the one kept in the data folder)");
  serve->add_option("--listen", listen,
                    "Loopback address and port to listen on (port 0: any free port)");
  cli::Commands commands(parser);
  try {
    parser.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a "parse error" that ends well; every other one is a usage error.
    return parser.exit(e) == 0 ? 0 : cli::kExitUsage;
  }

  if (showVersion) {
    fmt::print("{}\n", version::FullVersion());
    return 0;
  }
  if (serve->parsed()) {
    auto addr = bridge::ParseListen(listen);
    if (!addr) {
      fmt::print(stderr, "Error: {}\n", addr.error().message());
      return 2;
    }
    return bridge::RunServe({*addr, pageFile, desktop::Open, newToken});
  }
  if (std::optional<int> status = commands.Run()) {
    // Background tasks of an in-process manager may still run: end without static
    // destructors under them. Servers started stay up; they are separate sessions.
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  return shell::RunWindow();
}
