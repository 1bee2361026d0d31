// Where Kelvarion's executables are, each found from the others.
//
// The command line is the core executable `kelvarion`. Two programs of their own do what
// needs heavier libraries, and the core starts them in its place: `kelvarion-serve` (the
// HTTP bridge of `kelvarion serve`, the page's files) and `kelvarion-window` (the window;
// `kelvarion` without a command). Installed, the core is <prefix>/bin/kelvarion and the
// others <prefix>/lib/kelvarion/<name>; in a build folder all sit side by side.
// Nothing is cached; callable from any thread.
#pragma once

#include <string>

namespace kelvarion::programs {

inline constexpr const char* kCoreName = "kelvarion";
inline constexpr const char* kServeName = "kelvarion-serve";
inline constexpr const char* kWindowName = "kelvarion-window";
// The folder of the core's helper programs below the installation prefix.
inline constexpr const char* kHelperDir = "lib/kelvarion";

// The running executable's full path, from /proc/self/exe; "" when it cannot be read.
[[nodiscard]] std::string Self();

// The helper program `name` (kServeName, kWindowName) that belongs with the running
// executable: beside it (a build folder), else <prefix>/lib/kelvarion/<name> for
// <prefix>/bin/<self>. "" when neither is an executable file (not installed).
[[nodiscard]] std::string Helper(const char* name);

// The `kelvarion` command that belongs with the running executable: the running executable
// when it is the core (or another program); for a helper, the core beside it, else
// <prefix>/bin/kelvarion for <prefix>/lib/kelvarion/<helper>. Falls back to the running
// executable when no core is found.
[[nodiscard]] std::string CoreProgram();

}  // namespace kelvarion::programs
