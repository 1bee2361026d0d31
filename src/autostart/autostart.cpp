/*
 * Turns launch at login on and off through a single XDG desktop entry found from EntryPath. Enable
 * quotes the program path with DesktopExecQuote, then writes the entry to a temporary file and
 * renames it into place. IsEnabled and Disable only look at that file, so no state is kept between
 * calls.
 */
#include "autostart/autostart.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "paths/paths.h"
#include "programs/programs.h"

namespace kelvarion::autostart {
namespace fs = std::filesystem;
using base::Fail;

namespace {

std::string configHome() {
  // Only an absolute XDG_CONFIG_HOME is used; a relative one such as "relative/ignored" falls back
  // to $HOME/.config.
  if (std::string xdg = base::Getenv("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/')
    return xdg;
  return paths::Join({base::Getenv("HOME"), ".config"});
}

// Formats as "what: text of err", with the errno value passed in by the caller.
base::Error errnoError(const std::string& what, int err) {
  return base::Error(fmt::format("{}: {}", what, base::ErrnoText(err)));
}

}  // namespace

std::string EntryPath() { return paths::Join({configHome(), "autostart", "kelvarion.desktop"}); }

std::string DesktopExecQuote(const std::string& path) {
  // Inside a quoted argument ", `, $ and \ take a backslash; then the value as a whole is
  // a desktop-entry string, where a backslash is written twice and % as %%.
  std::string arg = "\"";
  // First pass, example "/a$b": the dollar gets a backslash and the result is wrapped in quotes,
  // giving "/a\$b". A single quote or a space is left as it is.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
    arg.push_back(c);
  }
  arg.push_back('"');
  std::string out;
  // Second pass: the backslash added above is written twice, so the entry holds "/a\\$b"; a %
  // becomes %%.
  for (char c : arg) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<bool> IsEnabled() {
  const std::string entry = EntryPath();
  struct stat st {};
  // lstat does not follow links, so a symlink at the entry's path fails the regular-file test
  // below and is reported as an error.
  if (::lstat(entry.c_str(), &st) != 0) {
    // ENOTDIR covers a file sitting where a folder on the path should be; like a missing entry, it
    // reads as not enabled.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(errnoError("stat " + entry, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", entry));
  // A present but unreadable entry is an error, not "enabled".
  if (::access(entry.c_str(), R_OK) != 0) return Fail(errnoError("read " + entry, errno));
  return true;
}

base::Status Enable() {
  // The window starts the `kelvarion` command that belongs with it, as the menu entry does.
  const fs::path exe = programs::CoreProgram();
  // An empty path means the executable could not be found, and nothing is written.
  if (exe.empty()) return Fail("resolve executable: cannot read /proc/self/exe");

  std::error_code ec;
  const fs::path entry = EntryPath();
  // Also creates the config folder itself when it does not exist yet.
  fs::create_directories(entry.parent_path(), ec);
  if (ec) {
    return Fail(base::Wrap(
        base::Error(fmt::format("mkdir {}: {}", entry.parent_path().string(), ec.message())),
        "open autostart folder"));
  }
  const std::string content = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Kelvarion\nComment=Run local database servers\n"
      "Exec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      DesktopExecQuote(exe.string()));

  // Written beside the entry and renamed over it, so a crash never leaves half an entry.
  const fs::path tmp = entry.string() + ".tmp";
  {
    // Truncation overwrites any temporary file left by an earlier run.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // The flush makes a failed write show up in the stream state before it is checked.
    out.flush();
    if (!out) {
      // The temporary file is removed so that a failed write leaves no stray file beside the
      // entry.
      fs::remove(tmp, ec);
      return Fail(fmt::format("write {}: {}", tmp.string(), base::ErrnoText(errno)));
    }
  }
  // rename replaces an existing entry in one step, so a second Enable still leaves exactly one
  // file.
  if (std::rename(tmp.c_str(), entry.c_str()) != 0) {
    // errno is saved before fs::remove, which could overwrite it.
    const int err = errno;
    fs::remove(tmp, ec);
    return Fail(errnoError("rename " + entry.string(), err));
  }
  return base::Ok();
}

base::Status Disable() {
  const std::string entry = EntryPath();
  // A missing entry or a missing folder on the path counts as already disabled, so Disable can be
  // called repeatedly.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Fail(errnoError("remove " + entry, errno));
  }
  return base::Ok();
}

}  // namespace kelvarion::autostart
