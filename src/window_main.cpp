// kelvarion-window: the application in its window (GTK, WebKit, the tray, notifications).
// `kelvarion` without a command starts it in its own place; it also runs on its own.
#include "shell/window.h"

int main() { return kelvarion::shell::RunWindow(); }
