// `kelvarion passwd` and the password a command reads from a file: an instance's password
// never comes from the command line, where every user of the machine can read it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/fd.h"
#include "base/files.h"
#include "cli/internal.h"

namespace kelvarion::cli {

using domain::Json;

namespace {

// More than any password needs: a longer file is not a password file.
constexpr size_t kMaxPasswordFile = 4096;

// The first line of `text`, without its line ending.
std::string firstLine(std::string text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// One line from standard input; on a terminal it is asked for and not echoed.
base::Result<std::string> readFromInput() {
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fputs("New password: ", stderr);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!got) return base::Fail("no password given on standard input");
  return firstLine(line);
}

}  // namespace

base::Result<std::string> ReadPasswordFile(const std::string& path) {
  if (path == "-") return readFromInput();
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
    return base::Fail(fmt::format("password file {}: {}", path, base::ErrnoText(errno)));
  if (!S_ISREG(st.st_mode))
    return base::Fail(fmt::format("password file {}: not a regular file", path));
  if (static_cast<size_t>(st.st_size) > kMaxPasswordFile)
    return base::Fail(
        fmt::format("password file {}: larger than {} bytes", path, kMaxPasswordFile));
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrap(text.error(), "password file " + path));
  return firstLine(*text);
}

int CmdPasswd(Session& s, const Options& o) {
  auto in = s.Resolve(o.name);
  if (!in) return Report(in.error());
  auto password = o.passwordFile.empty() ? readFromInput() : ReadPasswordFile(o.passwordFile);
  if (!password) return Report(password.error());
  auto r = s.Call("SetInstancePassword", Json::array({(*in)["id"], *password}));
  if (!r) return Report(r.error());
  std::fprintf(stderr, "%s: password changed\n", (*in)["name"].get<std::string>().c_str());
  return kExitOK;
}

}  // namespace kelvarion::cli
