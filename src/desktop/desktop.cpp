/*
 * Starts the desktop opener and builds command lines for terminal emulators. Open and OpenAndWait
 * both look the opener up along PATH again through FindOpener and launch it with this process's
 * environment. OpenAndWait also runs it in a given folder and waits a bounded time for how it
 * ended. TerminalCandidates gives the names to try, and TerminalArgv the argument vector for one
 * of them.
 */
#include "desktop/desktop.h"

#include <filesystem>

#include "base/files.h"
#include "process/process.h"

namespace kelvarion::desktop {

namespace {
constexpr const char* kOpener = "xdg-open";
}  // namespace

base::Result<std::string> FindOpener() { return process::LookPath(kOpener); }

base::Status Open(const std::string& target) {
  auto opener = FindOpener();
  if (!opener) return base::Fail(opener.error());
  auto pid = process::Launch(process::Command{*opener, {target}, process::Environ(), ""});
  if (!pid) return base::Fail(pid.error());
  return base::Ok();
}

base::Status OpenAndWait(const std::string& target, const std::string& dir,
                         std::chrono::milliseconds limit) {
  auto opener = FindOpener();
  if (!opener) return base::Fail(opener.error());
  auto pid = process::Launch(process::Command{*opener, {target}, process::Environ(), dir});
  if (!pid) return base::Fail(pid.error());
  const std::optional<base::Status> ended = process::WaitLaunched(*pid, limit);
  // An empty result counts as success. Only an opener that ended badly is reported, with the
  // opener's name put before the error.
  if (ended && !*ended) return base::Fail(base::Wrap(ended->error(), kOpener));
  return base::Ok();
}

std::vector<std::string> TerminalCandidates() {
  std::vector<std::string> names;
  // An empty $TERMINAL is skipped. A set one is not removed from the fixed list, so "xterm" would
  // then appear twice.
  if (std::string chosen = base::Getenv("TERMINAL"); !chosen.empty()) {
    names.push_back(std::move(chosen));
  }
  for (const char* name : {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal",
                           "kitty", "alacritty", "xterm"}) {
    names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> TerminalArgv(const std::string& terminal, const std::string& title,
                                      const std::vector<std::string>& command) {
  // Flags depend on the file name alone, so "/usr/bin/konsole" and "konsole" get the same ones.
  const std::string name = std::filesystem::path(terminal).filename().string();
  std::vector<std::string> argv = {terminal};
  if (name == "gnome-terminal") {
    argv.insert(argv.end(), {"--title=" + title, "--"});
  } else if (name == "konsole") {
    argv.insert(argv.end(), {"-p", "tabtitle=" + title, "-e"});
  } else if (name == "xfce4-terminal") {
    argv.insert(argv.end(), {"--title=" + title, "-x"});
  } else if (name == "kitty") {
    argv.insert(argv.end(), {"--title", title});
  } else {  // xterm, alacritty, x-terminal-emulator and $TERMINAL take -T and -e
    argv.insert(argv.end(), {"-T", title, "-e"});
  }
  // For example, ("/usr/bin/xterm", "db", {"psql"}) gives {"/usr/bin/xterm", "-T", "db", "-e",
  // "psql"}. kitty takes the command with no flag before it.
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace kelvarion::desktop
