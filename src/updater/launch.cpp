/*
 * Implements the start, wait and PATH search with POSIX calls. spawnProgram fills posix_spawn's
 * file actions and attributes, waitOrLeave polls waitpid and hands a child that outlives its limit
 * to reapInBackground, and findInPath checks each PATH folder in turn.
 */
#include "updater/launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/files.h"

// Passed to posix_spawn, so the child gets this process's environment as it is at spawn time.
extern char** environ;

namespace kelvarion::updater {
namespace {

using base::Fail;

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  // Both objects are destroyed by the destructor on the failing return as well as the successful
  // one.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

base::Result<pid_t> spawnProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& dir) {
  SpawnSetup s;
  for (int fd : {0, 1, 2}) {
    // Standard input is opened read-only and standard output and error write-only.
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // An empty dir leaves the child in this process's working folder.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());

  // Signals this program ignores or blocks must not stay so in the child.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // Without SETSIGDEF and SETSIGMASK, the two signal sets above would be ignored; SETSID starts
  // the new session.
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // argv borrows the buffers of args, which outlive the posix_spawn call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno.
  if (const int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
      rc != 0) {
    return Fail(fmt::format("start {}: {}", program, base::ErrnoText(rc)));
  }
  return pid;
}

std::optional<int> waitOrLeave(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG, the call returns 0 while the child still runs.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return exitCode(status);
    if (got < 0 && errno != EINTR) return -1;  // not our child any more: nothing to reap
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reapInBackground(pid);
  return std::nullopt;
}

void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // Retries only after an interruption; any other failure ends the waiter.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// For example, PATH "/usr/bin::bin" checks only /usr/bin/name. An unset PATH is one empty entry,
// so the result is "".
std::string findInPath(std::string_view name) {
  const std::string path = base::Getenv("PATH");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      const std::string candidate = fmt::format("{}/{}", dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // The last entry has no colon after it, so the search ends here.
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace kelvarion::updater
