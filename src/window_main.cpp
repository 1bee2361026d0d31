// kelvarion-window: the application in its window (GTK, WebKit, the tray, notifications).
// `kelvarion` without a command starts it in its own place; it also runs on its own.
#include <sys/stat.h>

#include "shell/window.h"

int main() {
  // As the command line: what the window and the servers it starts create is the user's
  // alone.
  ::umask(077);
  return kelvarion::shell::RunWindow();
}
