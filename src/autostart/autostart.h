// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/kelvarion.desktop (default ~/.config/autostart/).
//
// The entry is the only state: nothing is held in memory, every call looks at the file,
// so the functions are safe from any thread. An entry left by another copy of the
// program also counts as enabled.
#pragma once

#include <string>

#include "base/error.h"

namespace kelvarion::autostart {

// The entry's full path.
[[nodiscard]] std::string EntryPath();

// Whether the entry exists. A missing entry is "not enabled" without error; an entry
// that is not a regular file or cannot be read is an error.
[[nodiscard]] base::Result<bool> IsEnabled();
// Writes the entry for the `kelvarion` command of this installation (the running
// executable, or the core beside the window program), replacing any old one.
[[nodiscard]] base::Status Enable();
// Removes the entry; a missing entry is success.
[[nodiscard]] base::Status Disable();

// The Exec= value for a program path, quoted as desktop entries require.
[[nodiscard]] std::string DesktopExecQuote(const std::string& path);

}  // namespace kelvarion::autostart
