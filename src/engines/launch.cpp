/*
 * LaunchServer runs one fixed sequence with early returns. A running server refuses the start,
 * incomplete data is initialised through the runner, and the configuration is rewritten. Only then
 * is the server path resolved, the environment prepared from its folder, the log opened for
 * append, and the process launched writing to it.
 */
#include "engines/launch.h"

#include <fmt/format.h>

#include "engines/env.h"
#include "engines/support.h"
#include "process/process.h"

namespace kelvarion::engines {

base::Result<ProcessHandle> LaunchServer(const engineRunner& runner, const domain::Instance& in,
                                         const ServerLaunch& launch) {
  if (const int running = runner.ServerPID(in); running > 0)
    return base::Fail(base::Errorf("already running (pid {})", running));
  if (!launch.Initialized) {
    if (auto init = runner.Initialize(in); !init)
      return base::Fail(base::Wrap(init.error(), fmt::format("auto-initialize {}", launch.Engine)));
  }
  if (auto written = runner.WriteConfig(in); !written) {
    return base::Fail(
        base::Wrap(written.error(), fmt::format("update {} configuration", launch.ConfigOf)));
  }
  auto exe = launch.Server();
  if (!exe) return base::Fail(exe.error());
  // PATH and the library folder are taken from the executable's own folder, and ExtraEnv is
  // appended after them, so its entries come last.
  const process::Command cmd{*exe, launch.Args, PrepareEnv(DirOf(*exe), launch.ExtraEnv),
                             launch.WorkDir};
  auto log = process::OpenAppend(launch.Log);
  if (!log) {
    if (launch.LogContext.empty()) return base::Fail(log.error());
    return base::Fail(base::Wrap(log.error(), std::string(launch.LogContext)));
  }
  auto pid = process::Launch(cmd, log->get());
  if (!pid) return base::Fail(base::Wrap(pid.error(), fmt::format("start {}", launch.ServerName)));
  return ProcessHandle{*pid};
}

}  // namespace kelvarion::engines
