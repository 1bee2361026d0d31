// cli [ROUNDS]: what a script, a shell prompt or a CI job pays for the core `kelvarion`,
// with the engine mirror's builds (scripts/engine-mirror):
//
//   version: `kelvarion --version` against `psql --version` (the PostgreSQL client, real
//            binary from the mirror, and Debian's /usr/bin/psql wrapper when present):
//            median wall time and peak RSS;
//   ls:      `kelvarion ls` with 10 instances and no window or serve running;
//   serve:   `kelvarion serve` idle RSS after 10 ListInstances calls;
//   run:     `kelvarion run postgresql@16.4 -- true`, the whole command (template copy,
//            start, command, stop, removal), also with --memory, against initdb +
//            `pg_ctl start -w` + `pg_ctl stop` of a fresh cluster;
//   and how many shared libraries the core and the window load (ldd).
//
// ROUNDS (default 20; the run figure takes a quarter of them) rounds each; the program
// prints the medians. PostgreSQL refuses to run as root: run this as an ordinary user.
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "process/process.h"
#include "support/engine_mirror.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using kelvarion::bench::Clock;
using kelvarion::bench::Median;
using kelvarion::bench::Ms;

namespace fs = std::filesystem;
using namespace kelvarion;
using namespace std::chrono_literals;

constexpr const char* kPgVersion = "16.4";

struct Sample {
  double ms = 0;
  long rssKB = 0;  // peak resident set of the process (its children not counted)
  int code = -1;
};

// Runs argv with `env` (nullptr: ours), output to /dev/null: its wall time and exit code.
// (The peak RSS the kernel reports for a child of this program would include this
// program's own pages, which the child shared until its exec: see peakRSS.)
Sample measure(const std::vector<std::string>& argv,
               const std::vector<std::string>* env = nullptr) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  if (env != nullptr) {
    for (const auto& s : *env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Sample s;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env != nullptr ? e.data() : environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    s.ms = Ms(Clock::now() - start);
    s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

// The peak RSS of argv in KB, as GNU time reports it: time's child starts from time's own
// few pages, not from this program's.
long peakRSS(const std::vector<std::string>& argv, const std::vector<std::string>* env) {
  testing::TempDir dir;
  const std::string out = (dir.path() / "rss").string();
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", out};
  timed.insert(timed.end(), argv.begin(), argv.end());
  if (measure(timed, env).code != 0) return 0;
  std::ifstream in(out);
  long kb = 0;
  in >> kb;
  return kb;
}

struct Figures {
  double ms;
  long rssKB;
};

Figures medianOf(int rounds, const std::function<Sample()>& one, const char* what) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const Sample s = one();
    if (s.code != 0) {
      std::fprintf(stderr, "%s failed (exit %d)\n", what, s.code);
      std::exit(1);
    }
    ms.push_back(s.ms);
  }
  return {Median(ms), 0};
}

// The median time of `rounds` runs of argv, and the median peak RSS of five more.
Figures program(int rounds, const std::vector<std::string>& argv,
                const std::vector<std::string>* env = nullptr) {
  Figures f = medianOf(
      rounds, [&] { return measure(argv, env); }, argv.front().c_str());
  std::vector<double> rss;
  for (int i = 0; i < 5; ++i) rss.push_back(double(peakRSS(argv, env)));
  f.rssKB = long(Median(rss));
  return f;
}

void row(const char* what, const Figures& f) {
  std::printf("  %-52s %8.2f ms", what, f.ms);
  if (f.rssKB > 0) std::printf(" %8.1f MB peak RSS", double(f.rssKB) / 1024);
  std::printf("\n");
}

int libraries(const std::string& exe) {
  if (!fs::exists(exe)) return 0;
  auto out = process::RunCapture({"/usr/bin/ldd", {exe}, process::Environ(), ""});
  int n = 0;
  for (char c : out.Text) n += c == '\n';
  return n;
}

long rssKB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string exe =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "src" / "kelvarion";
  testing::EngineMirror mirror;
  if (!mirror.Present()) {
    std::fprintf(stderr, "the engine mirror is missing (scripts/engine-mirror)\n");
    return 1;
  }
  testing::TempDir dir;
  auto pgDir = mirror.Unpack("postgresql", kPgVersion, dir.path() / "data" / "engines");
  if (!pgDir) {
    std::fprintf(stderr, "%s\n", pgDir.error().message().c_str());
    return 1;
  }
  const std::string pgBin = (*pgDir / "bin").string();
  std::vector<std::string> env;
  for (const std::string& e : process::Environ()) {
    if (!e.starts_with("KELVARION_") && !e.starts_with("XDG_RUNTIME_DIR=")) env.push_back(e);
  }
  env.push_back("KELVARION_DATA_DIR=" + (dir.path() / "data").string());
  env.push_back("KELVARION_MANIFEST_URL=file://" + mirror.ManifestPath().string());
  env.push_back("KELVARION_TOKEN=bench");

  std::printf("shared libraries (ldd): kelvarion %d, kelvarion-window %d\n", libraries(exe),
              libraries(fs::path(exe).parent_path() / "kelvarion-window"));

  std::printf("\nversion (median of %d; peak RSS: median of 5)\n", rounds);
  const Figures mine = program(rounds, {exe, "--version"}, &env);
  const Figures psql = program(rounds, {pgBin + "/psql", "--version"});
  row("kelvarion --version", mine);
  row("psql --version (mirror's binary)", psql);
  if (fs::exists("/usr/bin/psql")) {
    row("psql --version (/usr/bin/psql, Debian's wrapper)",
        program(rounds, {"/usr/bin/psql", "--version"}));
  }
  std::printf("  ratio %.2f (target <= 1.5)\n", mine.ms / psql.ms);

  // Ten stopped instances in the data root; nothing else runs on it.
  const std::string redis = "redis@" + mirror.Versions("redis").front();
  for (int i = 0; i < 10; ++i) {
    if (measure({exe, "new", redis, "--name", fmt::format("bench-{}", i)}, &env).code != 0) {
      std::fprintf(stderr, "kelvarion new failed\n");
      return 1;
    }
  }
  std::printf("\nls, 10 instances, no window or serve (median of %d)\n", rounds);
  const Figures ls = program(rounds, {exe, "ls"}, &env);
  row("kelvarion ls", ls);
  std::printf("  ratio to psql --version %.2f (target <= 3); peak RSS targets <= 12 MB\n",
              ls.ms / psql.ms);

  std::printf("\nserve\n");
  {
    const int port = testing::FreePort();
    std::vector<std::string> a = {exe, "serve", "--listen", fmt::format("127.0.0.1:{}", port)};
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 100 && !client.Get("/"); ++i) std::this_thread::sleep_for(50ms);
    int ok = 0;
    for (int i = 0; i < 10; ++i) {
      auto r = client.Post("/api/call/ListInstances", {{"Authorization", "Bearer bench"}}, "[]",
                           "application/json");
      ok += r && r->status == 200;
    }
    std::this_thread::sleep_for(1s);
    std::printf("  idle RSS after %d ListInstances calls: %.1f MB (target <= 20 MB)\n", ok,
                double(rssKB(pid)) / 1024);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  const int runRounds = std::max(3, rounds / 4);
  std::printf("\nrun (median of %d)\n", runRounds);
  const std::string spec = std::string("postgresql@") + kPgVersion;
  (void)measure({exe, "run", spec, "--", "/bin/true"}, &env);  // the version's template
  const Figures run = program(runRounds, {exe, "run", spec, "--", "/bin/true"}, &env);
  const Figures memory =
      program(runRounds, {exe, "run", "--memory", spec, "--", "/bin/true"}, &env);
  int n = 0;
  const Figures tools = medianOf(
      runRounds,
      [&] {
        const std::string cluster = (dir.path() / fmt::format("cluster-{}", n++)).string();
        const std::string port = std::to_string(testing::FreePort());
        const auto start = Clock::now();
        Sample s = measure({pgBin + "/initdb", "-D", cluster, "-U", "postgres", "-A", "trust",
                            "--encoding=UTF8", "--no-locale"});
        if (s.code == 0)
          s = measure({pgBin + "/pg_ctl", "start", "-w", "-D", cluster, "-l", cluster + ".log",
                       "-o", "-p " + port + " -k /tmp -c listen_addresses=127.0.0.1"});
        if (s.code == 0)
          s = measure({pgBin + "/pg_ctl", "stop", "-w", "-D", cluster, "-m", "fast"});
        s.ms = Ms(Clock::now() - start);
        return s;
      },
      "initdb + pg_ctl start + pg_ctl stop");
  row("kelvarion run postgresql -- true (target <= 400 ms)", run);
  row("kelvarion run --memory postgresql -- true", memory);
  row("initdb + pg_ctl start -w + pg_ctl stop", tools);
  std::printf("  (peak RSS: the run's own process; its keeper and the server are apart)\n");
  return 0;
}
