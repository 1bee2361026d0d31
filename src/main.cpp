// kelvarion: the program's entry point.
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "shell/window.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace kelvarion;
  CLI::App cli{"Kelvarion runs local database servers side by side.", "kelvarion"};
  bool showVersion = false;
  cli.add_flag("--version", showVersion, "Print the version and exit");
  CLI11_PARSE(cli, argc, argv);

  if (showVersion) {
    fmt::print("{}\n", version::FullVersion());
    return 0;
  }
  return shell::RunWindow();
}
