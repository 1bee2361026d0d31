// Which process is an instance's server: a copy of /bin/sleep inside an engine folder plays
// the server, started in a data folder as the engines' servers work in theirs.
#include "process/identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "process/process.h"
#include "support/test_support.h"

namespace kelvarion::process {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Child {
  int pid = 0;
  ~Child() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// Two instances of one engine version, and a second version beside it.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& d : {engine_ / "bin", other_ / "bin", dataA_, dataB_, run_})
      fs::create_directories(d);
    fs::copy_file("/bin/sleep", engine_ / "bin" / "server");
    fs::copy_file("/bin/sleep", other_ / "bin" / "server");
    fs::copy_file("/bin/sh", engine_ / "bin" / "tool");
  }

  int launch(const fs::path& exe, const fs::path& cwd, std::vector<std::string> args = {"60"}) {
    auto pid = Launch(Command{exe.string(), std::move(args), Environ(), cwd.string()});
    if (!pid) throw std::runtime_error(pid.error().message());
    children_.push_back(std::make_unique<Child>());
    children_.back()->pid = *pid;
    // The child has changed to its folder once /proc shows the new program.
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe") !=
                                   fs::canonical(exe);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return *pid;
  }
  void pidFile(int pid) { testing::WriteFile(run_ / "server.pid", std::to_string(pid) + "\n"); }
  ServerMarks marksA() const {
    return {engine_.string(), dataA_.string(), (run_ / "server.pid").string()};
  }

  TempDir tmp_;
  fs::path engine_ = tmp_ / "engines" / "redis-7.0";
  fs::path other_ = tmp_ / "engines" / "redis-7.2";
  fs::path dataA_ = tmp_ / "instances" / "a" / "data";
  fs::path dataB_ = tmp_ / "instances" / "b" / "data";
  fs::path run_ = tmp_ / "instances" / "a" / "run";
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(Identity, OnlyTheInstancesOwnServerIsFound) {
  const int own = launch(engine_ / "bin" / "server", dataA_);
  const int neighbour = launch(engine_ / "bin" / "server", dataB_);  // same engine, other instance
  const int otherVersion = launch(other_ / "bin" / "server", dataA_);
  const int stranger = launch("/bin/sleep", dataA_);

  const struct {
    const char* name;
    int inPidFile;
    int recorded;
    int want;
  } cases[] = {
      {"pid file names the server", own, 0, own},
      {"pid file names it, recorded id stale", own, stranger, own},
      {"no pid file entry, recorded id is the server", 0, own, own},
      {"another instance's server of the same engine", neighbour, neighbour, 0},
      {"same data folder, another engine folder", otherVersion, otherVersion, 0},
      {"a program outside the engine folder", stranger, stranger, 0},
      {"nothing recorded", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inPidFile > 0) {
      pidFile(c.inPidFile);
    } else {
      fs::remove(run_ / "server.pid");
    }
    EXPECT_EQ(FindServer(marksA(), c.recorded), c.want);
  }

  // A pid file naming a process that has ended.
  ::kill(own, SIGKILL);
  ASSERT_TRUE(WaitGone(own, std::chrono::seconds(5)));
  pidFile(own);
  EXPECT_EQ(FindServer(marksA(), own), 0);
  EXPECT_EQ(ReadPidFile((run_ / "missing.pid").string()), 0);
  testing::WriteFile(run_ / "junk.pid", "x12\n");
  EXPECT_EQ(ReadPidFile((run_ / "junk.pid").string()), 0);
}

TEST_F(Identity, TheForcedKillEndsOnlyThatInstancesServer) {
  const int neighbour = launch(engine_ / "bin" / "server", dataB_);
  const int stranger = launch("/bin/sleep", dataA_);
  // A recorded id reused by another instance's server, by a program of another folder, or
  // gone: nothing is signalled.
  pidFile(0);
  EXPECT_FALSE(SignalServer(neighbour, marksA(), SIGKILL));
  EXPECT_FALSE(SignalServer(stranger, marksA(), SIGKILL));
  EXPECT_FALSE(SignalServer(0, marksA(), SIGKILL));
  EXPECT_TRUE(Alive(neighbour));
  EXPECT_TRUE(Alive(stranger));

  // The server itself, known by its data folder or by the pid file naming it.
  const int own = launch(engine_ / "bin" / "server", dataA_);
  EXPECT_TRUE(SignalServer(own, marksA(), SIGKILL));
  EXPECT_TRUE(WaitGone(own, std::chrono::seconds(5)));
  const int elsewhere = launch(engine_ / "bin" / "server", tmp_.path());
  pidFile(elsewhere);
  EXPECT_TRUE(SignalServer(elsewhere, marksA(), SIGKILL));
  EXPECT_TRUE(WaitGone(elsewhere, std::chrono::seconds(5)));
}

TEST_F(Identity, ToolsBusyWithAFolderAreFound) {
  const fs::path building = tmp_ / "instances" / "a" / "data.init";
  fs::create_directories(building);
  // A shell that waits for a child "sleep" stays itself, with its arguments.
  const int byArgument = launch(engine_ / "bin" / "tool", tmp_.path(),
                                {"-c", "sleep 60; true", "-D" + building.string()});
  const int byFolder = launch(engine_ / "bin" / "server", building / ".");
  launch(engine_ / "bin" / "server", dataB_);  // busy elsewhere
  launch("/bin/sh", tmp_.path(),
         {"-c", "sleep 60; true", building.string()});  // not an engine tool
  std::vector<int> want{byArgument, byFolder};
  std::sort(want.begin(), want.end());
  // The shell forks its "sleep": until that child runs its own program it is a copy of the
  // tool, with the tool's arguments, and is rightly found too. Asked again until it has.
  std::vector<int> found;
  for (int i = 0; i < 200; ++i) {
    found = ProcessesOn(engine_.string(), building.string());
    std::sort(found.begin(), found.end());
    if (found == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(found, want);
}

TEST_F(Identity, AServersPortIsTheOneItListensOn) {
  // This process plays the server: it listens on a port the kernel picks.
  base::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock.get(), 1), 0);
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  EXPECT_EQ(ServerPort(::getpid(), port), port);
  // A record naming another port: the server's own port, never the recorded one.
  EXPECT_EQ(ServerPort(::getpid(), port == 65535 ? 1024 : port + 1), port);
  // A process that listens nowhere, and one that is gone.
  const int quiet = launch(engine_ / "bin" / "server", dataA_);
  EXPECT_EQ(ServerPort(quiet, port), 0);
  ::kill(quiet, SIGKILL);
  ASSERT_TRUE(WaitGone(quiet, std::chrono::seconds(2)));
  EXPECT_EQ(ServerPort(quiet, port), 0);
}

}  // namespace
}  // namespace kelvarion::process
