// Where Kelvarion's two executables are, each found from the other.
//
// The command line and `serve` are the core executable `kelvarion`; the window is a
// program of its own, `kelvarion-window`, which the core starts in its place when it runs
// without a command. Installed, the core is <prefix>/bin/kelvarion and the window
// <prefix>/lib/kelvarion/kelvarion-window; in a build folder both sit side by side.
// Nothing is cached; callable from any thread.
#pragma once

#include <string>

namespace kelvarion::programs {

inline constexpr const char* kCoreName = "kelvarion";
inline constexpr const char* kWindowName = "kelvarion-window";
// The window's folder below the installation prefix.
inline constexpr const char* kWindowDir = "lib/kelvarion";

// The running executable's full path, from /proc/self/exe; "" when it cannot be read.
[[nodiscard]] std::string Self();

// The window program that belongs with the running executable: beside it (a build folder),
// else <prefix>/lib/kelvarion/kelvarion-window for <prefix>/bin/<self>. "" when neither is
// an executable file (the desktop part is not installed).
[[nodiscard]] std::string WindowProgram();

// The `kelvarion` command that belongs with the running executable: the running executable
// when it is not the window; for the window, the core beside it, else
// <prefix>/bin/kelvarion for <prefix>/lib/kelvarion/kelvarion-window. Falls back to the
// running executable when no core is found.
[[nodiscard]] std::string CoreProgram();

}  // namespace kelvarion::programs
