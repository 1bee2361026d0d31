// Starting the programs of the installer step. A program is started by its full path
// with an argument vector, never through a shell, in a session of its own (so a
// terminal's Ctrl+C or the end of this program does not reach it), with /dev/null as its
// standard streams and the given working folder. Every child is reaped: by waitOrLeave
// when it ends in time, else by a background waiter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvarion::updater {

// Starts `program` with `args` (args[0] included) in `dir`; the child's process id.
[[nodiscard]] base::Result<pid_t> spawnProgram(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& dir);

// Waits up to `limit` for the child to end and returns its exit code (128 + the signal
// number for a child ended by a signal); nullopt when it still runs, in which case a
// background waiter reaps it later.
[[nodiscard]] std::optional<int> waitOrLeave(pid_t pid, std::chrono::milliseconds limit);

// Leaves the child to run; a background waiter reaps it when it ends.
void reapInBackground(pid_t pid);

// The full path of the executable `name` in a folder of PATH, or "" when none has it.
// Empty and relative PATH entries are skipped: they would mean the working folder.
[[nodiscard]] std::string findInPath(std::string_view name);

}  // namespace kelvarion::updater
