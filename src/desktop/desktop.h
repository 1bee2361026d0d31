// The desktop facilities the program leans on: the opener (xdg-open), which shows a folder,
// an address or an installer with the program the user chose for it, and the choice of a
// terminal emulator. Every opener start and every terminal choice of the program goes
// through here.
//
// Nothing is held in memory: each call looks along PATH and at the environment anew, so
// all functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvarion::desktop {

// The full path of the opener along PATH. Fails with
// "exec: \"xdg-open\": executable file not found in $PATH".
[[nodiscard]] base::Result<std::string> FindOpener();

// Hands `target` (a path or an address) to the opener and returns at once; the opener is
// reaped in the background.
[[nodiscard]] base::Status Open(const std::string& target);

// Hands `target` to the opener, run in the folder `dir`, and waits up to `limit` for it to
// hand the target over. Fails with "xdg-open: exit status N" (or "xdg-open: signal:
// <name>") when the opener ends badly; one still running after `limit` is taken as having
// started the handler.
[[nodiscard]] base::Status OpenAndWait(const std::string& target, const std::string& dir,
                                       std::chrono::milliseconds limit);

// The terminal emulators to try, in order: $TERMINAL when set, then x-terminal-emulator,
// gnome-terminal, konsole, xfce4-terminal, kitty, alacritty, xterm.
[[nodiscard]] std::vector<std::string> TerminalCandidates();

// The argument vector that opens the terminal emulator at `terminal` (a path) with the
// window title `title`, running `command` (a program and its arguments) in it.
[[nodiscard]] std::vector<std::string> TerminalArgv(const std::string& terminal,
                                                    const std::string& title,
                                                    const std::vector<std::string>& command);

}  // namespace kelvarion::desktop
