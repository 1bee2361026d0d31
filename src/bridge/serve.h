// `kelvarion serve`: the application served to a browser on this machine.
#pragma once

#include <functional>
#include <string>

#include "bridge/server.h"

namespace kelvarion::bridge {

struct ServeOptions {
  ListenAddress listen;
  AssetLookup assets;
  // Opens an http(s) address in the system's browser.
  std::function<base::Status(const std::string&)> openURL;
};

// Runs until Quit (from the page, or SIGINT/SIGTERM), then stops every running instance
// and ends the process. Returns an exit status only when it cannot start.
int RunServe(const ServeOptions& options);

}  // namespace kelvarion::bridge
