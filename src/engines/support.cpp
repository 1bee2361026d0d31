/*
 * Shared routines for the engine adapters: finding a server's folder and a tool beside it, keeping
 * executables inside engine folders, testing ports, stopping servers and writing owner-only
 * configuration files. A stop runs through AdminShutdown. It identifies the server by its marks,
 * asks it to end with the admin tool or SIGTERM, and hands over to AwaitStop, which waits and then
 * escalates to ForcedKill. Every signal to a server goes through process::SignalServer with the
 * instance's ServerMarks. No function keeps state.
 */
#include "engines/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "domain/catalogue.h"
#include "engines/env.h"
#include "paths/paths.h"
#include "ports/ports.h"
#include "process/process.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;

std::string join(const std::string& dir, std::string_view name) {
  return name.empty() ? dir : PathIn(dir, name);
}

// The first folder of `dirs` holding one of the server names.
std::string firstHolding(const std::vector<std::string>& dirs, const domain::ServerLayout& layout) {
  // Errors from exists are dropped, so an unreadable candidate counts as not holding the server;
  // every name is tried in a folder before the next one.
  std::error_code ec;
  for (const auto& dir : dirs) {
    for (const auto& name : layout.Names) {
      if (fs::exists(fs::path(dir) / name, ec)) return dir;
    }
  }
  return "";
}

}  // namespace

std::string FindBinDir(const std::string& engineDir, const domain::ServerLayout& layout) {
  std::vector<std::string> first;
  for (const auto& f : layout.Folders) first.push_back(join(engineDir, f));
  if (std::string hit = firstHolding(first, layout); !hit.empty()) return hit;

  std::error_code ec;
  std::vector<std::string> subdirs;
  for (fs::directory_iterator it(engineDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      subdirs.push_back(it->path().filename().string());
  }
  // Sorting makes the result independent of directory order: with subfolders b and a, a/bin and a
  // are tried before b/bin.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& s : subdirs) {
    const std::string sub = join(engineDir, s);
    if (std::string hit = firstHolding({join(sub, "bin"), sub}, layout); !hit.empty()) return hit;
  }
  return "";
}

base::Status CheckExecutableInside(const std::string& exe,
                                   const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (paths::StaysInside(folder, exe)) return base::Ok();
  }
  return base::Fail(
      fmt::format("engine executable {} is outside the engine folder", base::Quote(exe)));
}

std::string BaseDirOf(const std::string& binDir) {
  const fs::path p(binDir);
  // std::filesystem gives a path with a trailing slash an empty filename, so "/opt/e/bin/" comes
  // back unchanged while "/opt/e/bin" gives "/opt/e".
  if (p.filename() == "bin" || p.filename() == "sbin") return p.parent_path().string();
  return binDir;
}

std::string ToolIn(const std::string& binDir, std::string_view tool) {
  const std::string here = PathIn(binDir, tool);
  const std::string name = fs::path(binDir).filename().string();
  // Only a tool missing from a folder named bin or sbin is looked for beside it:
  // /usr/sbin/mariadb-admin missing, /usr/bin/mariadb-admin is tried.
  if (Exists(here) || (name != "bin" && name != "sbin")) return here;
  const std::string sibling = PathIn(PathIn(DirOf(binDir), name == "bin" ? "sbin" : "bin"), tool);
  return Exists(sibling) ? sibling : here;
}

base::Status ValidatePort(int port) {
  if (!domain::ValidPort(port)) return base::Fail(fmt::format("port {} out of valid range", port));
  if (!ports::CanListen(port)) return base::Fail(fmt::format("port {} is already in use", port));
  return base::Ok();
}

std::string PathIn(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

std::string DirOf(const std::string& path) { return fs::path(path).parent_path().string(); }

process::ServerMarks Marks(const domain::Instance& in, const std::string& engineDir,
                           const std::string& pidFile) {
  return {engineDir, in.DataDir, pidFile};
}

bool ForcedKill(int pid, const process::ServerMarks& marks) {
  return process::SignalServer(pid, marks, SIGKILL);
}

base::Status AwaitStop(int pid, const process::ServerMarks& marks,
                       std::chrono::milliseconds grace) {
  // With a grace of zero a live server gets no time, so the forced kill follows immediately.
  if (process::WaitGone(pid, grace)) return base::Ok();
  if (ForcedKill(pid, marks) && process::WaitGone(pid, std::chrono::seconds(2))) return base::Ok();
  // A kill that was not sent, because the process no longer carries the marks, or a wait that ran
  // out still succeeds once the process is gone.
  if (!process::Alive(pid)) return base::Ok();
  return base::Fail(fmt::format("server did not stop (pid {})", pid));
}

base::Status AdminShutdown(const domain::Instance& in, const process::ServerMarks& marks,
                           const base::Result<std::string>& admin,
                           const std::function<std::vector<std::string>(int port)>& args,
                           std::chrono::milliseconds grace) {
  // Zero means no identified server: the stop succeeds without contacting the port, since whatever
  // answers there is not ours.
  const int pid = process::FindServer(marks, in.PID);
  if (pid == 0) return base::Ok();
  // Without the tool the server is not asked at all: zero grace sends the forced kill, and the
  // lookup error is returned only if it lives on.
  if (!admin) {
    if (AwaitStop(pid, marks, std::chrono::milliseconds(0))) return base::Ok();
    return base::Fail(admin.error());
  }
  const int port = process::ServerPort(pid, in.Port);
  if (port == 0) {
    // Nothing to reach it on: the server's own clean shutdown on SIGTERM.
    (void)process::SignalServer(pid, marks, SIGTERM);
    return AwaitStop(pid, marks, grace);
  }
  // The tool runs against the port the identified server listens on, with its own folder given as
  // the program's folder.
  process::Output out = process::RunCapture(Command(DirOf(*admin), *admin, args(port)));
  // A tool that cannot reach the server finds it closing its port, or not listening yet:
  // it gets its time to end as after a successful request.
  const bool unreachable = out.Text.find("Can't connect") != std::string::npos ||
                           out.Text.find("refused") != std::string::npos;
  if (out.Status || unreachable) return AwaitStop(pid, marks, grace);
  // Refused otherwise while it answers: the server is ours and was asked to stop.
  if (AwaitStop(pid, marks, std::chrono::milliseconds(0))) return base::Ok();
  return base::Fail(base::Errorf("{} shutdown: {} ({})", fs::path(*admin).filename().string(),
                                 out.Text, out.Status.error().message()));
}

void EndToolsOn(const std::string& engineDir, const std::string& folder) {
  for (const int pid : process::ProcessesOn(engineDir, folder)) {
    // Pinned and checked again by KillIfInside: the id may have been reused since the scan.
    if (process::KillIfInside(pid, engineDir))
      (void)process::WaitGone(pid, std::chrono::seconds(2));
  }
}

base::Status WriteManagedConfig(const domain::Instance& in,
                                std::initializer_list<const std::string*> dirs,
                                std::string_view name, std::string_view text) {
  for (const std::string* dir : dirs) {
    if (auto made = MkdirAll(*dir, 0700); !made)
      return base::Fail(base::Wrap(made.error(), "create dir " + *dir));
  }
  // An instance made by an earlier release has folders others may read: they are closed at
  // its next start. The instance's folder alone shuts out everything below it.
  for (const std::string& dir : {DirOf(in.ConfigDir), in.ConfigDir, in.LogDir, in.RunDir}) {
    struct stat st {};
    // Masking with 07700 keeps the owner's bits and the setuid, setgid and sticky bits, and drops
    // every group and other bit: 0755 becomes 0700. A failed chmod is ignored.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
      (void)::chmod(dir.c_str(), st.st_mode & 07700);
  }
  return WriteTextFile(PathIn(in.ConfigDir, name), text);
}

bool IsMissing(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing; a denied or otherwise failed query gives false, as does an
  // existing entry.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool HoldsData(const std::string& dir) {
  if (IsMissing(dir)) return false;
  std::error_code ec;
  // An error from is_empty makes the folder count as holding data, so an unreadable folder is
  // never treated as empty.
  const bool empty = fs::is_empty(dir, ec);
  return ec || !empty;
}

base::Status WriteTextFile(const std::string& path, std::string_view text) {
  // Mode 0600 applies only when the file is created; an existing file keeps its mode until the
  // check below and is emptied by O_TRUNC.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  // A file written by an earlier release may be readable by others; it is closed before
  // the new text (perhaps a password) goes in.
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0)
    (void)::fchmod(fd.get(), st.st_mode & 0700);
  if (auto st = base::WriteAll(fd.get(), text); !st)
    return base::Fail(base::Wrap(st.error(), "write " + path));
  if (::close(fd.release()) != 0)
    return base::Fail(fmt::format("write {}: {}", path, base::ErrnoText(errno)));
  return base::Ok();
}

// Example: a"b\c with '"' gives "a\"b\\c".
std::string BackslashQuoted(std::string_view value, char quote) {
  std::string out(1, quote);
  for (char c : value) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  return out + quote;
}

std::string DoubleQuoted(std::string_view value) { return BackslashQuoted(value, '"'); }

std::string DoubleQuotedValue(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The quote must follow the key directly, so a key includes any separator: with key
    // "requirepass " the line requirepass "p\"w" gives p"w.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '"') continue;
    std::string out;
    // An unclosed quote runs the value to the end of the line; a backslash as the line's last
    // character is kept as it is.
    for (size_t i = key.size() + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return out;
  }
  return "";
}

std::string UserInfoPassword(std::string_view password) {
  if (password.empty()) return "";
  return ":" + base::PercentEncode(password);
}

std::string CommentText(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Only bytes below 0x20 and 0x7f are replaced; bytes from 0x80 up pass unchanged, so UTF-8
    // names keep their characters.
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

std::string SocketLine(const std::string& runDir, std::string_view file,
                       const std::string& fallback) {
  const std::string own = PathIn(runDir, file);
  // One byte of sun_path is kept for the terminating NUL: with Linux's 108-byte sun_path the limit
  // is 107.
  constexpr size_t kMax = sizeof(sockaddr_un{}.sun_path) - 1;
  return "socket = " + (own.size() <= kMax ? own : fallback);
}

std::string RelativeOrClean(const std::string& path, const std::string& base) {
  const fs::path clean = fs::path(path).lexically_normal();
  const fs::path rel = clean.lexically_relative(fs::path(base).lexically_normal());
  // lexically_relative gives an empty path when one path is absolute and the other relative, and
  // then the cleaned path is returned; "/a/b/../c" against "/a" gives "c".
  return rel.empty() ? clean.string() : rel.string();
}

}  // namespace kelvarion::engines
