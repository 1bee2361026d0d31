// kelvarion: the program's entry point.
//
//   kelvarion                 the application in its window
//   kelvarion --version       the version
//   kelvarion serve [--listen 127.0.0.1:PORT]
//                             the application served to a browser on this machine
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bridge/serve.h"
#include "process/process.h"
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

// Opens an address with the desktop's opener, without waiting for it.
base::Status openWithDesktop(const std::string& url) {
  auto opener = process::LookPath("xdg-open");
  if (!opener) return base::Fail(opener.error());
  auto pid = process::Launch(process::Command{*opener, {url}, process::Environ(), ""});
  if (!pid) return base::Fail(pid.error());
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Kelvarion runs local database servers side by side.", "kelvarion"};
  bool showVersion = false;
  cli.add_flag("--version", showVersion, "Print the version and exit");
  std::string listen = "127.0.0.1:0";
  CLI::App* serve = cli.add_subcommand("serve", "Serve the application to a browser on this machine");
  serve->add_option("--listen", listen, "Loopback address and port to listen on (port 0: any free port)");
  CLI11_PARSE(cli, argc, argv);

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
    return bridge::RunServe({*addr, pageFile, openWithDesktop});
  }
  return shell::RunWindow();
}
