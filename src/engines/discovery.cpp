#include "engines/discovery.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "engines/env.h"
#include "engines/support.h"
#include "process/process.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBrew = "/home/linuxbrew/.linuxbrew";

// The folders matching `parent`/<entry>/`below` for entries whose name starts with `prefix`,
// in name order.
std::vector<std::string> glob(const std::string& parent, std::string_view prefix,
                              std::string_view below) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back((it->path() / below).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The places a server may be, in the order they are looked at, each with the root prefix.
std::vector<std::string> candidateDirs(std::string_view server, const DiscoveryOptions& o) {
  const std::string r = o.root;
  const std::string brew = r + kBrew;
  std::vector<std::string> dirs;
  const auto add = [&](std::vector<std::string> more) {
    dirs.insert(dirs.end(), more.begin(), more.end());
  };
  if (server == "postgres") {
    add(glob(r + "/usr/lib/postgresql", "", "bin"));
    add(glob(r + "/usr", "pgsql-", "bin"));
    add({r + "/usr/bin", r + "/usr/local/bin", r + "/usr/local/pgsql/bin"});
    add(glob(brew + "/opt", "postgresql", "bin"));
  } else if (server == "redis-server") {
    add({r + "/usr/bin", r + "/usr/local/bin"});
    add(glob(brew + "/opt", "redis", "bin"));
  } else {
    add({r + "/usr/sbin", r + "/usr/bin", r + "/usr/local/sbin", r + "/usr/local/bin"});
    add(glob(r + "/usr/local", "", "bin"));
    add(glob(r + "/usr/local", "", "sbin"));
    add(glob(brew + "/opt", "mariadb", "bin"));
    add(glob(brew + "/opt", "mysql", "bin"));
  }
  add({brew + "/bin", brew + "/sbin"});
  for (const std::string& p : o.pathDirs) {
    if (p.starts_with("/")) dirs.push_back(r + p);
  }
  return dirs;
}

// Shared program folders: an installation found there is that folder, not its parent
// (which holds everything else the system has).
bool isSharedBinDir(const std::string& dir, const std::string& root) {
  static const char* kShared[] = {"/bin",      "/sbin",          "/usr/bin",
                                  "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
  for (const char* s : kShared) {
    if (dir == root + s) return true;
  }
  return dir == root + kBrew + "/bin" || dir == root + kBrew + "/sbin";
}

// The text the program prints for "--version", or nothing when it cannot be run, fails or
// takes longer than `timeout` (it is then killed through a process file descriptor, which
// can never reach another process that reused its id).
std::optional<std::string> versionText(const std::string& exe, std::chrono::milliseconds timeout) {
  base::Fd out(::memfd_create("kelvarion-version", MFD_CLOEXEC));
  if (!out.valid()) return std::nullopt;
  auto pid = process::Launch(Command(DirOf(exe), exe, {"--version"}), out.get());
  if (!pid) return std::nullopt;
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (pidfd.valid()) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      return std::nullopt;
    }
  } else if (errno != ESRCH) {
    // No process descriptors here: wait for the program without a way to end it safely.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process::Alive(*pid)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(10000);
    }
  }
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(out.get(), buf, sizeof buf, at);
    if (n <= 0 || text.size() > 65536) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// The first version number ("15.18", "10.11.19", "17") after `marker` in `text`.
std::string versionAfter(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return "";
  size_t i = at + marker.size();
  while (i < text.size() && text[i] == ' ') ++i;
  size_t end = i;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
    ++end;
  std::string v(text.substr(i, end - i));
  while (!v.empty() && v.back() == '.') v.pop_back();
  return v.empty() || !std::isdigit(static_cast<unsigned char>(v.front())) ? "" : v;
}

// Compares version texts part by part as numbers: newer first.
bool newer(const std::string& a, const std::string& b) {
  const auto parts = [](const std::string& v) {
    std::vector<long> out;
    for (size_t i = 0; i <= v.size();) {
      const size_t dot = std::min(v.find('.', i), v.size());
      out.push_back(std::strtol(v.substr(i, dot - i).c_str(), nullptr, 10));
      i = dot + 1;
    }
    return out;
  };
  return parts(a) > parts(b);
}

int engineRank(const domain::EngineType& e) {
  static const std::vector<std::string> kOrder = {domain::kPostgreSQL, domain::kMariaDB,
                                                  domain::kMySQL, domain::kRedis};
  return static_cast<int>(std::find(kOrder.begin(), kOrder.end(), e) - kOrder.begin());
}

}  // namespace

std::optional<VersionClaim> ClassifyVersionText(std::string_view server, std::string_view text) {
  VersionClaim c;
  if (server == "postgres") {
    c = {domain::kPostgreSQL, versionAfter(text, "(PostgreSQL)")};
  } else if (server == "redis-server") {
    if (text.find("Redis server") == std::string_view::npos) return std::nullopt;
    c = {domain::kRedis, versionAfter(text, "v=")};
  } else if (server == "mariadbd" || server == "mysqld") {
    const bool maria = text.find("MariaDB") != std::string_view::npos;
    if (server == "mariadbd" && !maria) return std::nullopt;
    c = {maria ? domain::kMariaDB : domain::kMySQL, versionAfter(text, " Ver ")};
  } else {
    return std::nullopt;
  }
  if (c.version.empty()) return std::nullopt;
  return c;
}

DiscoveryOptions SystemDiscoveryOptions() {
  DiscoveryOptions o;
  o.root = base::Getenv("KELVARION_SYSTEM_ROOT");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      o.pathDirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
  }
  return o;
}

std::vector<Installation> Discover(const DiscoveryOptions& options) {
  std::vector<Installation> found;
  std::set<std::string> seen;  // real paths of the server executables already looked at
  for (const char* server : {"postgres", "redis-server", "mariadbd", "mysqld"}) {
    for (const std::string& dir : candidateDirs(server, options)) {
      const fs::path exe = fs::path(dir) / server;
      std::error_code ec;
      if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0) continue;
      const fs::path real = fs::canonical(exe, ec);
      if (ec || !seen.insert(real.string()).second) continue;
      // Run the program under the name it was found by (a multi-call program picks its part
      // by that name), from the real folder when the name is there too, so that one
      // installation reached through links has one folder.
      std::string binDir = dir;
      if (fs::exists(real.parent_path() / server, ec)) binDir = real.parent_path().string();
      const std::string serverPath = PathIn(binDir, server);
      auto text = versionText(serverPath, options.versionTimeout);
      if (!text) continue;
      auto claim = ClassifyVersionText(server, *text);
      if (!claim) continue;
      const std::string folder = isSharedBinDir(binDir, options.root) ? binDir : BaseDirOf(binDir);
      found.push_back({claim->engine, claim->version, "", binDir, folder});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Installation& a, const Installation& b) {
    if (a.Engine != b.Engine) return engineRank(a.Engine) < engineRank(b.Engine);
    return newer(a.Version, b.Version);
  });
  std::map<std::string, int> uses;  // engine and version → installations so far
  for (Installation& in : found) {
    const int n = ++uses[in.Engine + ":" + in.Version];
    in.ID = std::string(kSystemVersionPrefix) + in.Version + (n > 1 ? "-" + std::to_string(n) : "");
  }
  return found;
}

}  // namespace kelvarion::engines
