#include "cli/cli_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "process/process.h"

namespace kelvarion::testing {
namespace fs = std::filesystem;

namespace {

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads both descriptors to their end.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? out : err).append(buf, size_t(n));
    }
  }
}

}  // namespace

CliHarness::CliHarness(const std::string& manifest) : manifest_(manifest) {
  fs::create_directories(dir_.path() / "runtime");
  fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

CliHarness::~CliHarness() {
  StopServe();
  (void)Run({"stop-all"});
}

std::vector<std::string> CliHarness::Env() const {
  std::vector<std::string> env;
  for (const std::string& e : process::Environ()) {
    if (!e.starts_with("KELVARION_") && !e.starts_with("XDG_RUNTIME_DIR=")) env.push_back(e);
  }
  env.push_back("KELVARION_DATA_DIR=" + root().string());
  env.push_back("KELVARION_MANIFEST_URL=" + manifest_);
  env.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string());
  env.push_back(std::string("PATH=") + fs::path(KELVARION_EXE).parent_path().string() +
                ":/usr/bin:/bin");
  return env;
}

pid_t CliHarness::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        int* outFd) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    auto a = argv, e = env;
    ::execve(a[0].c_str(), cstrings(a).data(), cstrings(e).data());
    ::_exit(127);
  }
  ::close(out[1]);
  *outFd = out[0];
  return pid;
}

Ran CliHarness::Run(const std::vector<std::string>& args,
                    const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  argv.push_back(KELVARION_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(argv);
}

Ran CliHarness::Exec(std::vector<std::string> argv) const {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    auto e = Env();
    ::execve(argv[0].c_str(), cstrings(argv).data(), cstrings(e).data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  drain(out[0], err[0], r.out, r.err);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Ran CliHarness::Bash(const std::string& script) const { return Exec({"/bin/bash", "-c", script}); }

bool CliHarness::StartServe(std::string* firstLine, const std::vector<std::string>& prefix,
                            const std::vector<std::string>& args) {
  auto env = Env();
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {KELVARION_EXE, "serve"});
  argv.insert(argv.end(), args.begin(), args.end());
  serve_ = Spawn(argv, env, &serveOut_);
  // Diagnostics (a manifest that cannot be fetched) may come before the line.
  std::string line;
  for (bool more = true; more && !line.starts_with("Kelvarion is serving on ");) {
    line.clear();
    char c;
    while ((more = ::read(serveOut_, &c, 1) == 1) && c != '\n') line += c;
  }
  if (firstLine != nullptr) *firstLine = line;
  if (line.starts_with("Kelvarion is serving on ")) return true;
  StopServe();
  return false;
}

void CliHarness::StopServe() {
  if (serve_ <= 0) return;
  ::kill(serve_, SIGTERM);  // quits as the Quit button does: instances stopped first
  char buf[4096];
  while (::read(serveOut_, buf, sizeof buf) > 0) {
  }
  ::waitpid(serve_, nullptr, 0);
  ::close(serveOut_);
  serve_ = -1;
}

}  // namespace kelvarion::testing
