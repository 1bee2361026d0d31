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
  // A new token even when the data root keeps one (see ServeToken).
  bool newToken = false;
};

// The token of `kelvarion serve`: KELVARION_TOKEN when set; else the one kept in
// "<data root>/serve-token" (mode 0600), so that a restarted serve lets an open page back
// in; else, or with `fresh`, a new random one, which is kept there.
[[nodiscard]] base::Result<std::string> ServeToken(bool fresh);

// Runs until Quit (from the page, or SIGINT/SIGTERM), then stops every running instance
// and ends the process. Returns an exit status only when it cannot start.
int RunServe(const ServeOptions& options);

}  // namespace kelvarion::bridge
