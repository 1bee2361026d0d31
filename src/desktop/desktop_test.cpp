/*
 * Tests the desktop helpers against a fake xdg-open script. The helpers are OpenAndWait's result
 * for each way the opener can end, the error text when no opener is on PATH, the order of terminal
 * candidates with and without $TERMINAL, and the argument list each terminal emulator gets.
 * FakeOpener holds a temporary folder and an EnvGuard that points PATH only at that folder's bin.
 * An opener exists only after Write has been called.
 */
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/test_support.h"

namespace kelvarion::desktop {
namespace {

namespace fs = std::filesystem;
using kelvarion::testing::EnvGuard;
using kelvarion::testing::TempDir;
using kelvarion::testing::WriteFile;
using namespace std::chrono_literals;

// A stand-in opener, alone on PATH, that records its argument and working folder in
// "seen" and then runs `tail`.
class FakeOpener {
 public:
  // PATH names only this folder's bin, so no xdg-open installed on the machine can be found
  // instead of the script.
  FakeOpener() { env_.Set("PATH", (dir_ / "bin").string()); }
  void Write(const std::string& tail) {
    const fs::path script = dir_ / "bin" / "xdg-open";
    // The single > overwrites seen on every run, so each case in a loop sees only its own call.
    // $(pwd) records the working folder the opener was started in.
    WriteFile(script,
              "#!/bin/sh\necho \"$1 $(pwd)\" > '" + (dir_ / "seen").string() + "'\n" + tail + "\n");
    // owner_all gives the script its execute bit, without which it could not be run as a program.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Empty when the script has never run, because seen does not exist until then.
  [[nodiscard]] std::string Seen() const { return base::ReadFile(dir_ / "seen").value_or(""); }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  EnvGuard env_;
};

TEST(Opener, WaitsForTheOpenerAndReportsABadEnd) {
  FakeOpener opener;
  const std::string folder = (opener / "downloads").string();
  fs::create_directories(folder);
  // kill -9 $$ kills the script's own shell, so the wait sees a signal end rather than an exit
  // status.
  const struct {
    const char* tail;
    const char* want;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 4", "xdg-open: exit status 4"},
      {"kill -9 $$", "xdg-open: signal: killed"},
      {"/bin/sleep 1", ""},  // still running after the limit: taken as handed over
  };
  for (const auto& c : cases) {
    opener.Write(c.tail);
    // The 300ms limit is what the sleep 1 case outlasts, and that case still counts as success.
    const base::Status opened = OpenAndWait("/tmp/setup.deb", folder, 300ms);
    EXPECT_EQ(opened ? "" : opened.error().message(), c.want) << c.tail;
    // The trailing newline is echo's, and the folder passed in must be the opener's working
    // folder.
    EXPECT_EQ(opener.Seen(), "/tmp/setup.deb " + folder + "\n") << c.tail;
  }
}

TEST(Opener, MissingOpenerIsNamed) {
  FakeOpener opener;  // nothing written: PATH holds no opener
  const std::string want = "exec: \"xdg-open\": executable file not found in $PATH";
  EXPECT_EQ(FindOpener().error().message(), want);
  // All three entry points fail with the same lookup message when PATH holds no xdg-open.
  EXPECT_EQ(Open("http://127.0.0.1:1/").error().message(), want);
  EXPECT_EQ(OpenAndWait("x", "", 10ms).error().message(), want);

  opener.Write("exit 0");
  // Once written, the opener is reported by its full path under PATH.
  EXPECT_EQ(FindOpener().value(), (opener / "bin" / "xdg-open").string());
}

TEST(Terminal, CandidatesStartWithTheUsersChoice) {
  EnvGuard env;
  env.Set("TERMINAL", nullptr);
  const std::vector<std::string> usual = {
      "x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "kitty",
      "alacritty",           "xterm"};
  // With TERMINAL cleared, only the built-in list comes back, in this order.
  EXPECT_EQ(TerminalCandidates(), usual);
  env.Set("TERMINAL", "my-term");
  std::vector<std::string> chosen = {"my-term"};
  // $TERMINAL goes in front, and the whole built-in list follows it unchanged.
  chosen.insert(chosen.end(), usual.begin(), usual.end());
  EXPECT_EQ(TerminalCandidates(), chosen);
}

TEST(Terminal, EachEmulatorGetsTitleAndCommandItsOwnWay) {
  using Argv = std::vector<std::string>;
  const Argv run = {"/bin/sh", "-c", "echo hi"};
  const struct {
    std::string terminal;
    Argv want;
  } cases[] = {
      {"/usr/bin/gnome-terminal",
       {"/usr/bin/gnome-terminal", "--title=T 1", "--", "/bin/sh", "-c", "echo hi"}},
      {"/usr/bin/konsole",
       {"/usr/bin/konsole", "-p", "tabtitle=T 1", "-e", "/bin/sh", "-c", "echo hi"}},
      {"/usr/bin/xfce4-terminal",
       {"/usr/bin/xfce4-terminal", "--title=T 1", "-x", "/bin/sh", "-c", "echo hi"}},
      {"/usr/bin/kitty", {"/usr/bin/kitty", "--title", "T 1", "/bin/sh", "-c", "echo hi"}},
      {"/usr/bin/xterm", {"/usr/bin/xterm", "-T", "T 1", "-e", "/bin/sh", "-c", "echo hi"}},
      {"/opt/my-term", {"/opt/my-term", "-T", "T 1", "-e", "/bin/sh", "-c", "echo hi"}},
  };
  // The full path stays first in each argv. A terminal not in the known set, such as /opt/my-term,
  // gets the same -T title -e form as xterm.
  for (const auto& c : cases) EXPECT_EQ(TerminalArgv(c.terminal, "T 1", run), c.want) << c.terminal;
}

}  // namespace
}  // namespace kelvarion::desktop
