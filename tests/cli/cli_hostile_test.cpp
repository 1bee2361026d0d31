// The command line against what a hostile user or a fault brings, without engines: project
// files that are not files, a `serve` that is stopped, a data root held by another command,
// a flood of socket connections, and engine look-ups that must not outlive a command.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "cli/cli_harness.h"
#include "ipc/lock.h"
#include "ipc/wire.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kNoManifest = "file:///nonexistent/manifest.json";

// The harness's data root and runtime folder, in this process too (for its socket path and lock).
struct SameRoot {
  EnvGuard env;
  explicit SameRoot(const CliHarness& h) {
    for (const std::string& e : h.Env()) {
      for (const char* name : {"KELVARION_DATA_DIR", "XDG_RUNTIME_DIR"}) {
        if (e.starts_with(std::string(name) + "=")) env.Set(name, e.substr(e.find('=') + 1));
      }
    }
  }
};

// Whether the process has ended (gone, or a zombie waiting for its parent).
bool ended(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 2, 1) == "Z";
}

// CPU time (user + system) of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  std::istringstream in(stat->substr(stat->rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Project files that are not what `up` can read: each refused at once with its reason.
TEST(ProjectFile, ThingsThatAreNotProjectFilesAreRefusedAtOnce) {
  CliHarness h(kNoManifest);
  const fs::path dir = h.root().parent_path();
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "deep.json") << std::string(100000, '[') << std::string(100000, ']');
  std::ofstream(dir / "large.json") << "[" << std::string(2 << 20, ' ') << "]";
  std::ofstream(dir / "broken.json") << "{\"instances\": [\n  {\"name\": \"a\"\n]}";
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {(dir / "fifo").string(), ": is not a regular file; a project file is a JSON file on disk"},
      {"/dev/zero", ": is not a regular file; a project file is a JSON file on disk"},
      {(dir / "folder").string(), ": is a folder, not a project file"},
      {(dir / "deep.json").string(), ": JSON nested deeper than 64 levels"},
      {(dir / "large.json").string(), ": is larger than 1024 KiB, too large for a project file"},
      {(dir / "broken.json").string(), ": not valid JSON at line 3, column 1"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"up", "down"}) {
      const Ran r = h.Run({command, c.file});
      EXPECT_EQ(r.code, 1) << command << " " << c.file << "\n" << r.err;
      // (A warning about the missing manifest may come too.)
      EXPECT_THAT(r.err, HasSubstr("Error: " + c.file + c.error + "\n")) << command;
      EXPECT_EQ(r.out, "");
    }
  }
}

// A serve that is stopped (Ctrl+Z, SIGSTOP) holds the data root and its socket: commands give
// up within their time-out and say what to do, and work again once it goes on.
TEST(Socket, AStoppedServeIsNamedAndCommandsGiveUp) {
  CliHarness h(kNoManifest);
  std::string first;
  ASSERT_TRUE(h.StartServe(&first)) << first;
  const std::string pid = std::to_string(h.servePid());
  ASSERT_EQ(::kill(h.servePid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  Ran r = h.Run({"ls"});
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(h.servePid(), SIGCONT);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Kelvarion (pid " + pid +
                       ") is stopped and does not answer; \"kill -CONT " + pid +
                       "\" lets it go on\n");
  EXPECT_LT(took, 20s);  // a hang shows as a test time-out; this only says "gave up"
  r = h.Run({"ls", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

// Another command that keeps the data root is waited for, but not for ever.
TEST(DataRootLock, AHeldLockIsWaitedForUpToItsTimeOut) {
  CliHarness h(kNoManifest);
  SameRoot same(h);
  auto held = ipc::TryLockDataRoot("command");
  ASSERT_TRUE(held) << held.error().message();
  const std::string pid = std::to_string(::getpid());
  const Ran r = h.Run({"ls"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "waiting for another kelvarion command (pid " + pid +
                       ") to finish\nError: another kelvarion command (pid " + pid +
                       ") has held this data folder for over 60 s; try again once it has ended, "
                       "or end it (\"kill " +
                       pid +
                       "\"). With \"kelvarion serve\" running, commands do not wait for each "
                       "other\n");
}

// More connections than the descriptor limit allows: the extra ones are refused at once, the
// program does not spin, and commands are served again once the flood ends.
TEST(Socket, AFloodOfConnectionsIsBoundedAndLeavesNoBusyLoop) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 1300) GTEST_SKIP() << "needs 1,300 descriptors for its connections";
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  CliHarness h(kNoManifest);
  SameRoot same(h);
  // A hard limit of 1,024, so raising the soft one at start gains nothing.
  ASSERT_TRUE(h.StartServe(nullptr, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}));
  const std::string path = ipc::SocketPath();

  std::vector<base::Fd> flood;
  for (int i = 0; i < 1100; ++i) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    flood.push_back(std::move(fd));
  }
  // The last one is beyond any bound: refused with a line that says why.
  ipc::LineReader last(flood.back().get());
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto line = last.NextWithin(50ms, [&] { return std::chrono::steady_clock::now() < until; });
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, HasSubstr("Kelvarion has too many connections open (256)"));

  const long before = cpuTicks(h.servePid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(h.servePid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "serve is busy with nothing to do";

  Ran r = h.Run({"ls"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("too many connections open"));
  flood.clear();
  // The served connections end on their own threads, a moment later.
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    r = h.Run({"ls", "--json"});
    if (r.code == 0) break;
  }
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

// A command that runs the manager itself and needs the engines starts its look-ups of installed
// engines ("--version"); none of them may be left running after the command has ended.
TEST(Lookups, NoVersionLookUpOutlivesTheCommand) {
  CliHarness h(kNoManifest);
  TempDir system;
  const fs::path server = system.path() / "usr" / "bin" / "redis-server";
  const fs::path pidFile = system.path() / "lookup.pid";
  WriteFile(server, "#!/bin/sh\necho $$ > '" + pidFile.string() +
                        "'\nsleep 2\necho 'Redis server v=7.2.4 sha=00000000:0 malloc=libc'\n");
  fs::permissions(server, fs::perms::owner_all);
  const Ran r =
      h.Bash("KELVARION_SYSTEM_ROOT='" + system.path().string() + "' kelvarion versions redis");
  ASSERT_EQ(r.code, 0) << r.err;
  auto pid = base::ReadFile(pidFile);
  ASSERT_TRUE(pid) << "the look-up never ran";
  EXPECT_TRUE(ended(std::stoi(*pid))) << "the look-up of " << server << " still runs";
}

}  // namespace
}  // namespace kelvarion::testing
