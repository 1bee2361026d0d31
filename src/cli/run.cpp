// `kelvarion run`, the run's side: the keeper forked, its report read, COMMAND started and
// watched, signals passed on, the keeper let go (see run.h).
#include "cli/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fd.h"
#include "base/files.h"
#include "cli/internal.h"
#include "domain/domain.h"
#include "process/process.h"

namespace kelvarion::cli {
namespace {

using domain::Json;

// The signals the run takes from a signalfd rather than dying of them.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

// What the keeper sent: one JSON line, or nothing when it ended first. A signal that ends
// the run meanwhile lets the keeper go at once (it removes what it made when done) and is
// returned in `interrupted`.
std::string readReport(base::Fd& report, base::Fd& life, int sfd, int& interrupted) {
  std::string text;
  char buf[4096];
  while (report.valid()) {
    pollfd fds[2] = {{report.get(), POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo != SIGCHLD) {
        interrupted = int(si.ssi_signo);
        life.reset();
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(report.get(), buf, sizeof buf);
      if (n > 0) {
        text.append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        report.reset();
      }
    }
  }
  return text;
}

// Waits for COMMAND, passing on what other programs signal to the run. What the terminal
// sends (Ctrl+C: the kernel signals the whole foreground group) has reached COMMAND
// already and is not sent twice. (A program that signals the whole group reaches COMMAND
// both ways: a targeted kill of the run cannot be told from that.)
int superviseCommand(int pid, int sfd) {
  for (;;) {
    signalfd_siginfo si{};
    if (::read(sfd, &si, sizeof si) != sizeof si) continue;
    if (si.ssi_signo == SIGCHLD) {
      if (std::optional<int> code = process::ReapAttached(pid, false)) return *code;
    } else if (si.ssi_code == SI_USER || si.ssi_code == SI_QUEUE) {
      ::kill(pid, int(si.ssi_signo));
    }
  }
}

// COMMAND's environment: ours, the instances' variables, and their engines' tool folders
// at the end of PATH (a client the system lacks is found there; one it has still wins),
// PATH last.
std::vector<std::string> commandEnv(const Json& report) {
  std::vector<std::string> env = process::Environ();
  for (const auto& [name, value] : report["env"].items())
    env.push_back(name + "=" + value.get<std::string>());
  std::string path = base::Getenv("PATH");
  for (const Json& dir : report["path"]) {
    if (!path.empty()) path += ':';
    path += dir.get<std::string>();
  }
  env.push_back("PATH=" + path);
  return env;
}

}  // namespace

int CmdRun(const Options& o) {
  if (o.command.empty())
    return UsageError("give the command after --: kelvarion run ENGINE… -- COMMAND ARGS…");
  if (o.engines.empty() && o.from.empty())
    return UsageError(
        "name an engine or an exported snapshot: kelvarion run ENGINE… [--from "
        "FILE] -- COMMAND ARGS…");
  for (const std::string& spec : o.engines) {
    const size_t at = spec.find('@');
    if (std::ranges::find(kEngines, spec.substr(0, at)) == kEngines.end())
      return UsageError(fmt::format(
          "unknown engine \"{}\": use postgresql, mysql, mariadb or redis", spec.substr(0, at)));
    if (at != std::string::npos && at + 1 == spec.size())
      return UsageError("give a version after @, or leave out the @");
  }
  auto account = RequestedAccount(o.as);
  if (!account) return Report(account.error());

  const sigset_t handled = handledSignals();
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  base::Fd sfd(::signalfd(-1, &handled, SFD_CLOEXEC));
  int reportPipe[2], lifePipe[2];
  if (!sfd.valid() || ::pipe2(reportPipe, O_CLOEXEC) != 0 || ::pipe2(lifePipe, O_CLOEXEC) != 0)
    return Report(base::Error("pipe: " + base::ErrnoText(errno)));
  base::Fd report(reportPipe[0]), keeperReport(reportPipe[1]);
  base::Fd keeperLife(lifePipe[0]), life(lifePipe[1]);

  std::fflush(nullptr);
  const int runPid = ::getpid();
  const int keeper = ::fork();
  if (keeper < 0) return Report(base::Error("fork: " + base::ErrnoText(errno)));
  if (keeper == 0) {
    report.reset();
    life.reset();
    sfd.reset();
    RunKeeper(o, *account, keeperReport.get(), keeperLife.get(), runPid);
  }
  keeperReport.reset();
  keeperLife.reset();

  int interrupted = 0;
  const std::string text = readReport(report, life, sfd.get(), interrupted);
  auto endKeeper = [&] {
    life.reset();
    (void)process::ReapAttached(keeper, true);
  };
  if (interrupted != 0) {
    endKeeper();
    return 128 + interrupted;
  }
  const Json got = Json::parse(text, nullptr, false);
  if (!got.is_object() || got.contains("error")) {
    endKeeper();
    std::fprintf(stderr, "Error: %s\n",
                 got.is_object() ? got["error"].get<std::string>().c_str()
                                 : "the instances could not be set up");
    return kExitFailed;
  }

  // COMMAND is looked for along the PATH it gets, which may end in an engine's tools.
  std::vector<std::string> env = commandEnv(got);
  ::setenv("PATH", env.back().substr(5).c_str(), 1);
  auto exe = process::LookPath(o.command.front());
  if (!exe) {
    endKeeper();
    std::fprintf(stderr, "Error: %s\n", exe.error().message().c_str());
    return 127;
  }
  process::Command cmd{*exe, {o.command.begin() + 1, o.command.end()}, std::move(env), ""};
  auto pid = process::StartAttached(cmd);
  if (!pid) {
    endKeeper();
    std::fprintf(stderr, "Error: %s\n", pid.error().message().c_str());
    return 126;
  }
  const int status = superviseCommand(*pid, sfd.get());
  endKeeper();
  return status;
}

}  // namespace kelvarion::cli
