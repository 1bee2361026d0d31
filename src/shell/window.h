// The desktop window: `kelvarion` without a sub-command.
//
// One GtkApplication ("dev.kelvarion.app", unique on the session bus), one fixed-size
// 850 × 660 window titled "Kelvarion" that shows the page, the tray, and the actions
// "app.show", "app.start-all", "app.stop-all" and "app.quit" (exported on the session
// bus at /dev/kelvarion/app, triggered by the tray menu). A second launch hands over to
// the first copy, which shows its window, and ends. SIGINT and SIGTERM quit as the Quit
// button does.
#pragma once

namespace kelvarion::shell {

inline constexpr const char* kAppID = "dev.kelvarion.app";

// Runs the window until the application has quit, then ends the process (status 0).
// Returns only when this launch ends early: 0 after handing over to a running copy,
// 1 when no window can be opened (a line "Error: …" says why).
int RunWindow();

}  // namespace kelvarion::shell
