// The start sequence every adapter shares, driven by the engine's own values (a recipe of
// data, not a base class): refuse while the instance's own server runs, initialise data
// that is not complete, rewrite the managed configuration, and launch the server
// executable with its output appended to the instance's log.
//
// Failures read "already running (pid N)", "auto-initialize <Engine>: …",
// "update <ConfigOf> configuration: …", "start <ServerName>: …", or those of finding the
// executable and opening the log (wrapped in LogContext when that is not empty).
// Stateless; callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "engines/engine.h"

namespace kelvarion::engines {

struct ServerLaunch {
  std::string_view Engine{};    // in "auto-initialize <Engine>"
  std::string_view ConfigOf{};  // in "update <ConfigOf> configuration"
  bool Initialized = false;     // the instance's data is complete; else Initialize runs first
  // The server executable's full path, looked up after the configuration is written.
  std::function<base::Result<std::string>()> Server{};
  std::string_view ServerName{};  // in "start <ServerName>"
  std::vector<std::string> Args{};
  std::vector<std::string> ExtraEnv{};  // after PrepareEnv(the server's folder)
  std::string WorkDir{};                // "" = this process's working folder
  std::string Log{};                    // the log file's full path
  std::string_view LogContext{};        // wraps a failure to open the log; "" = as it is
};

// Runs the sequence for `in` with `runner`'s ServerPID, Initialize and WriteConfig.
[[nodiscard]] base::Result<ProcessHandle> LaunchServer(const engineRunner& runner,
                                                       const domain::Instance& in,
                                                       const ServerLaunch& launch);

}  // namespace kelvarion::engines
