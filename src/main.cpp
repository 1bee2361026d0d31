// kelvarion: the core executable — the command line, and the way to `serve` and the window.
//
//   kelvarion                 the application in its window (the program kelvarion-window,
//                             started in this process's place when it is installed)
//   kelvarion --version       the version
//   kelvarion serve [--listen 127.0.0.1:PORT] [--new-token]
//                             the application served to a browser on this machine (the
//                             program kelvarion-serve, started in this process's place)
//   kelvarion ls|new|start|stop|run|…  the command line (see cli/commands.h)
//   kelvarion --log-keeper    the log keeper, started by the command line (logkeeper/keeper.h)
//
// It links no window, tray, notification or HTTP-server library: a script, a shell prompt
// or a CI job that calls it loads only what the command line needs.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/commands.h"
#include "cli/runs.h"
#include "cli/session.h"
#include "logkeeper/keeper.h"
#include "programs/programs.h"
#include "version/version.h"

namespace {

using namespace kelvarion;

// `program` replaces this process (same process id, same arguments), so whoever started
// `kelvarion` waits for and signals the program itself.
int become(const std::string& program, char** argv) {
  cli::SweepLeftoverRuns();
  std::fflush(nullptr);
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "Error: exec %s: %s\n", program.c_str(), std::strerror(errno));
  return 1;
}

int openWindow(char** argv) {
  const std::string window = programs::Helper(programs::kWindowName);
  if (window.empty()) {
    std::fprintf(stderr,
                 "Kelvarion's window is not installed here: install the package kelvarion-desktop "
                 "(sudo apt install kelvarion-desktop) for it.\n"
                 "Without it, `kelvarion serve` opens Kelvarion in a browser, and `kelvarion "
                 "--help` lists the commands.\n");
    return 1;
  }
  return become(window, argv);
}

int serve(char** argv) {
  const std::string program = programs::Helper(programs::kServeName);
  if (program.empty()) {
    std::fprintf(stderr, "Error: %s is missing beside %s: reinstall the package kelvarion\n",
                 programs::kServeName, programs::Self().c_str());
    return 1;
  }
  return become(program, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Everything this program and the servers it starts create (data, logs, dumps, sockets)
  // is its user's alone: the instances hold the developer's data and passwords.
  ::umask(077);
  // Started by a command that left servers running (logkeeper/keeper.h); not a command.
  if (argc == 2 && std::strcmp(argv[1], logkeeper::kArgument) == 0) {
    const int status = logkeeper::Run();
    std::fflush(nullptr);
    std::_Exit(status);
  }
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
  if (serve->parsed()) return ::serve(argv);
  if (std::optional<int> status = commands.Run()) {
    // Background tasks of an in-process manager may still run: end without static
    // destructors under them. Servers started stay up; they are separate sessions.
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  return openWindow(argv);
}
