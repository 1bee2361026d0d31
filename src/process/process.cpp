#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/files.h"

extern char** environ;

namespace kelvarion::process {
namespace {

// Where a child's standard stream goes: a descriptor of ours, or /dev/null.
constexpr int kDevNull = -1;

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

void attach(posix_spawn_file_actions_t* fa, int fd, int target) {
  if (fd == kDevNull) {
    posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(fa, fd, target);
  }
}

// Starts the child with the given standard streams. The child gets a new session, default
// signal handling and an empty signal mask whatever this process has set up, and none of
// this process's other descriptors (a listening socket of ours must not live on in a
// long-running server).
// Where the child runs: a session of its own, or the session and process group of ours.
enum class Session { kNew, kOurs };

base::Result<pid_t> spawn(const Command& cmd, int in, int out, int err,
                          Session session = Session::kNew) {
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  const int ownSession = session == Session::kNew ? POSIX_SPAWN_SETSID : 0;
  posix_spawnattr_setflags(attr.get(),
                           short(ownSession | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  FileActions fa;
  if (session == Session::kNew) {
    attach(fa.get(), in, 0);
    attach(fa.get(), out, 1);
    attach(fa.get(), err, 2);
    posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  }
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), cmd.Dir.c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = DedupEnv(cmd.Env);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // glibc reports a failed exec (missing file, no permission) as the return value.
  const int rc =
      posix_spawn(&pid, cmd.Path.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return base::Fail(base::Wrap(base::Error(base::ErrnoText(rc)), "exec " + cmd.Path));
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

base::Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Ok();
    return base::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return base::Fail("signal: " + name);
  }
  return base::Fail(fmt::format("wait status {}", status));
}

// The wait statuses of the last children Launch started that have ended, oldest first.
std::mutex endedMu;
std::deque<std::pair<pid_t, int>> ended;
constexpr size_t kEndedKept = 256;

void forgetEnded(pid_t pid) {
  std::lock_guard lock(endedMu);
  std::erase_if(ended, [pid](const auto& e) { return e.first == pid; });
}

// Reaps the child in the background, so that it never lingers as a zombie.
void reapLater(pid_t pid) {
  try {
    std::thread([pid] {
      const int status = waitFor(pid);
      std::lock_guard lock(endedMu);
      ended.emplace_back(pid, status);
      if (ended.size() > kEndedKept) ended.pop_front();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child is reaped when this process ends.
  }
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this process: the
// signal is blocked for this thread during the write, and one it raised is taken back.
ssize_t writeNoSignal(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Feeds `input` to the child through `writer` (non-blocking) and gathers its output from
// `reader`, until the output pipe is closed and the input is all written or refused. The
// two ends are independent: a server that sends its output to a log file of its own closes
// our output pipe long before it has read all its input.
std::string pump(base::Fd reader, base::Fd writer, std::string_view input) {
  std::string text;
  size_t sent = 0;
  char buf[16384];
  while (reader.valid() || writer.valid()) {
    // poll skips entries with a negative descriptor.
    pollfd fds[2] = {{reader.get(), POLLIN, 0}, {writer.get(), POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t w = writeNoSignal(writer.get(), input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) writer.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = ::read(reader.get(), buf, sizeof buf);
      if (r > 0) {
        text.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        reader.reset();
      }
    }
  }
  return text;
}

}  // namespace

base::Status Run(const Command& cmd) {
  auto pid = spawn(cmd, kDevNull, kDevNull, kDevNull);
  if (!pid) return base::Fail(pid.error());
  return exitStatus(waitFor(*pid));
}

Output RunCapture(const Command& cmd, std::string_view input) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", base::Fail("pipe: " + base::ErrnoText(errno))};
  base::Fd reader(out[0]), childOut(out[1]);

  base::Fd writer, childIn;
  if (!input.empty()) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {"", base::Fail("pipe: " + base::ErrnoText(errno))};
    childIn.reset(in[0]);
    writer.reset(in[1]);
    ::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
  }

  auto pid = spawn(cmd, childIn.valid() ? childIn.get() : kDevNull, childOut.get(), childOut.get());
  // Our copies of the child's ends must go, or the output pipe never reports its end.
  childOut.reset();
  childIn.reset();
  if (!pid) return {"", base::Fail(pid.error())};

  std::string text = pump(std::move(reader), std::move(writer), input);
  return {std::move(text), exitStatus(waitFor(*pid))};
}

base::Result<int> Launch(const Command& cmd, int outputFd) {
  const int out = outputFd < 0 ? kDevNull : outputFd;
  auto pid = spawn(cmd, kDevNull, out, out);
  if (!pid) return base::Fail(pid.error());
  forgetEnded(*pid);  // a reused id: the end kept is another child's
  reapLater(*pid);
  return *pid;
}

base::Result<int> StartAttached(const Command& cmd) {
  // The streams are ours, unchanged: the descriptor arguments are not used.
  auto pid = spawn(cmd, kDevNull, kDevNull, kDevNull, Session::kOurs);
  if (!pid) return base::Fail(pid.error());
  return *pid;
}

std::optional<int> ReapAttached(int pid, bool block) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return std::nullopt;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::optional<base::Status> EndOfLaunched(int pid) {
  std::lock_guard lock(endedMu);
  for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
    if (it->first == pid) return exitStatus(it->second);
  }
  return std::nullopt;
}

std::optional<base::Status> WaitLaunched(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto end = EndOfLaunched(pid)) return end;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<base::Fd> OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  return base::Fd(fd);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string_view entry = *it;
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

}  // namespace kelvarion::process
