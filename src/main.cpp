// kelvarion: the core executable — the command line, `serve`, and the way to the window.
//
//   kelvarion                 the application in its window (the program kelvarion-window,
//                             started in this process's place when it is installed)
//   kelvarion --version       the version
//   kelvarion serve [--listen 127.0.0.1:PORT]
//                             the application served to a browser on this machine
//   kelvarion ls|new|start|stop|run|…  the command line (see cli/commands.h)
//
// It links no window, tray or notification library: a script, a shell prompt or a CI job
// that calls it loads only what the command line needs.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bridge/serve.h"
#include "cli/commands.h"
#include "cli/runs.h"
#include "cli/session.h"
#include "desktop/desktop.h"
#include "programs/programs.h"
#include "version/version.h"
#include "webassets/webassets.h"

namespace {

using namespace kelvarion;

std::optional<bridge::StaticFile> pageFile(std::string_view path) {
  const webassets::Asset* a = webassets::FindAsset(path);
  if (a == nullptr) return std::nullopt;
  return bridge::StaticFile{a->mime, a->bytes};
}

// The window replaces this process (same process id, same arguments), so whoever started
// `kelvarion` waits for and signals the window itself.
int openWindow(char** argv) {
  const std::string window = programs::WindowProgram();
  if (window.empty()) {
    std::fprintf(stderr,
                 "Kelvarion's window is not installed here: install the package kelvarion-desktop "
                 "(sudo apt install kelvarion-desktop) for it.\n"
                 "Without it, `kelvarion serve` opens Kelvarion in a browser, and `kelvarion "
                 "--help` lists the commands.\n");
    return 1;
  }
  cli::SweepLeftoverRuns();
  std::fflush(nullptr);
  ::execv(window.c_str(), argv);
  std::fprintf(stderr, "Error: exec %s: %s\n", window.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App parser{"Kelvarion runs local database servers side by side.", "kelvarion"};
  bool showVersion = false;
  parser.add_flag("--version", showVersion, "Print the version and exit");
  std::string listen = "127.0.0.1:0";
  CLI::App* serve =
      parser.add_subcommand("serve", "Serve the application to a browser on this machine");
  serve->add_option("--listen", listen,
                    "Loopback address and port to listen on (port 0: any free port)");
  cli::Commands commands(parser);
  commands.SetAsideRunCommand(argc, argv);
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
    cli::SweepLeftoverRuns();
    return bridge::RunServe({*addr, pageFile, desktop::Open});
  }
  if (std::optional<int> status = commands.Run()) {
    // Background tasks of an in-process manager may still run: end without static
    // destructors under them. Servers started stay up; they are separate sessions.
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  return openWindow(argv);
}
