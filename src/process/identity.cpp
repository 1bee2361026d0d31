/*
 * Decides whether a process id belongs to an instance's database server by reading /proc. The
 * process must be alive, its executable must lie inside the engine folder, and its working folder
 * must be the data folder. Candidates come from the pid file first, then the recorded id.
 * SignalServer pins the process with a pidfd before checking it. ProcessesOn scans every process
 * for engine tools that still use a folder.
 */
#include "process/identity.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "process/process.h"
#include "process/procfs.h"

namespace kelvarion::process {
namespace {

bool runsFrom(int pid, const std::string& engineDir) {
  return procfs::IsInsideDir(procfs::Exe(pid), engineDir);
}

bool worksIn(int pid, const std::string& dataDir) {
  return procfs::IsSameDir(procfs::Cwd(pid), dataDir);
}

}  // namespace

// Only the first line is parsed. from_chars reads leading digits, so "123abc" gives 123, while a
// leading space or sign gives 0. Zero and negative ids give 0.
int ReadPidFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  const std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
  int pid = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
  if (ec != std::errc() || pid <= 0) return 0;
  return pid;
}

bool IsServer(int pid, const ServerMarks& marks) {
  // Alive is tested first so that a dead id is refused before /proc is read for it.
  return pid > 0 && Alive(pid) && runsFrom(pid, marks.engineDir) && worksIn(pid, marks.dataDir);
}

int FindServer(const ServerMarks& marks, int recorded) {
  if (!marks.pidFile.empty()) {
    // The pid file's id is tried first. When it does not match the marks, the recorded id gets its
    // own check.
    if (const int pid = ReadPidFile(marks.pidFile); IsServer(pid, marks)) return pid;
  }
  return IsServer(recorded, marks) ? recorded : 0;
}

bool SignalServer(int pid, const ServerMarks& marks, int sig) {
  if (pid <= 0) return false;
  // The pidfd pins the process: should it end and its id be reused while we look at
  // /proc, the signal goes nowhere instead of reaching the newcomer.
  base::Fd pidfd(procfs::PidfdOpen(pid));
  // On a kernel without pidfd support (ENOSYS) the checks still run, and the signal goes by plain
  // kill without pinning.
  if (!pidfd.valid() && errno != ENOSYS) return false;
  if (!Alive(pid) || !runsFrom(pid, marks.engineDir)) return false;
  // When the pid file names this id, the working folder check is waived.
  const bool named = !marks.pidFile.empty() && ReadPidFile(marks.pidFile) == pid;
  if (!named && !worksIn(pid, marks.dataDir)) return false;
  if (pidfd.valid()) return procfs::PidfdSignal(pidfd.get(), sig);
  return ::kill(pid, sig) == 0;
}

int ServerPort(int pid, int expected) {
  const std::vector<int> ports = procfs::ListeningPorts(pid);
  // The expected port is preferred. Otherwise the first listed port is used, and an empty list
  // gives 0.
  if (std::find(ports.begin(), ports.end(), expected) != ports.end()) return expected;
  return ports.empty() ? 0 : ports.front();
}

bool WaitGone(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is polled every 5 ms. A zero limit still checks once before giving up.
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<int> ProcessesOn(const std::string& engineDir, const std::string& folder) {
  std::vector<int> found;
  for (const int pid : procfs::AllPids()) {
    // The executable test comes first and filters out most processes before anything else is read.
    if (!runsFrom(pid, engineDir) || !Alive(pid)) continue;
    // A working folder at or below the folder counts at once, and the loop then breaks without
    // reading the arguments.
    bool uses = procfs::IsAtOrInside(procfs::Cwd(pid), folder);
    for (const std::string& arg : procfs::Cmdline(pid)) {
      if (uses) break;
      // "-D<folder>", "--datadir=<folder>": the path may follow an option name.
      const size_t at = arg.find('/');
      uses = at != std::string::npos && procfs::IsAtOrInside(arg.substr(at), folder);
    }
    if (uses) found.push_back(pid);
  }
  return found;
}

}  // namespace kelvarion::process
