// The environment and the prepared process of every engine tool and server.
//
// An engine's programs find their own tools through PATH and their libraries through
// LD_LIBRARY_PATH, so both get the engine's folders first. Pure functions of this
// process's environment; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "process/process.h"

namespace kelvarion::engines {

// This process's environment followed by "PATH=<binDir>:<old PATH>",
// "LD_LIBRARY_PATH=<parent of binDir>/lib:<old LD_LIBRARY_PATH>" and the entries of
// `extra`, in that order. An unset or empty old value adds no separator (an empty PATH
// element would mean the current folder). A later entry replaces an earlier one of the
// same name when the list becomes a child's environment.
[[nodiscard]] std::vector<std::string> PrepareEnv(const std::string& binDir,
                                                  const std::vector<std::string>& extra = {});

// The tool at `exePath` (a full path; nothing is searched) with `args`, the environment
// PrepareEnv(binDir), and this process's working folder. Not started.
[[nodiscard]] process::Command Command(const std::string& binDir, const std::string& exePath,
                                       std::vector<std::string> args);

}  // namespace kelvarion::engines
