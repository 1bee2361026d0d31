// `kelvarion run` as a CI job runs it: the real program with real Redis and PostgreSQL
// servers from the engine mirror. What counts is what the command sees (its exit status
// passed on, the variables, distinct ports, data on a tmpfs) and that no instance outlives
// the run, however the run ends.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "cli/cli_harness.h"
#include "ports/ports.h"
#include "support/engine_mirror.h"

namespace kelvarion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARION_NEED_ENGINE_MIRROR(mirror_);
    h_ = std::make_unique<CliHarness>("file://" + mirror_.ManifestPath().string());
    redis_ = "redis@" + mirror_.Versions("redis").front();
    postgres_ = "postgresql@" + mirror_.Versions("postgresql").front();
  }

  // The run folders under the data root (the ports lock is not one).
  std::vector<fs::path> runFolders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h_->root() / "runs", ec)) {
      if (e.path().filename() != "ports.lock") out.push_back(e.path());
    }
    return out;
  }

  // Starts `kelvarion run SPEC -- sh -c 'echo ready $REDIS_PORT; exec sleep 60'` and
  // waits for its line; the port the instance got.
  pid_t startSleeping(int* port) {
    const std::vector<std::string> argv = {KELVARION_EXE,
                                           "run",
                                           redis_,
                                           "--",
                                           "/bin/sh",
                                           "-c",
                                           "echo ready $REDIS_PORT; exec sleep 60"};
    const pid_t pid = CliHarness::Spawn(argv, h_->Env(), &out_);
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else if (line.starts_with("ready ")) {
        break;
      } else {
        line.clear();
      }
    }
    *port = line.starts_with("ready ") ? std::stoi(line.substr(6)) : 0;
    return pid;
  }

  // Whether `what` holds within 15 s.
  static bool eventually(const std::function<bool()>& what) {
    for (auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (what()) return true;
    }
    return what();
  }

  void TearDown() override {
    if (out_ >= 0) ::close(out_);
  }

  EngineMirror mirror_;
  std::unique_ptr<CliHarness> h_;
  std::string redis_, postgres_;
  int out_ = -1;
};

TEST_F(Run, PassesTheCommandsStatusAndVariables) {
  const struct {
    const char* script;
    int code;
  } cases[] = {
      // Redis's address is never DATABASE_URL, which a program takes for an SQL database's.
      {"redis-cli -u \"$REDIS_URL\" ping && test -z \"$DATABASE_URL\"", 0},
      {"echo \"$REDIS_URL\"; exit 7", 7},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    const Ran r = h_->Run({"run", redis_, "--", "/bin/sh", "-c", c.script});
    EXPECT_EQ(r.code, c.code) << c.script << "\n" << r.out << r.err;
    EXPECT_TRUE(runFolders().empty()) << c.script;
    if (c.code == 0) {
      EXPECT_EQ(r.out, "PONG\n");
    } else if (c.code == 7) {
      EXPECT_THAT(r.out, ::testing::MatchesRegex("redis://default:[A-Za-z0-9_-]+@127\\.0\\.0\\.1:[0-9]+\n"));
    }
  }

  const Ran r = h_->Run({"run", postgres_, "--", "/bin/sh", "-c",
                         "echo $DATABASE_URL $PGHOST $PGPORT $PGUSER $PGDATABASE; "
                         "psql -XAtc 'select 40 + 2'"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "postgresql://postgres:[A-Za-z0-9_-]+@127\\.0\\.0\\.1:([0-9]+)/postgres "
                         "127\\.0\\.0\\.1 "
                         "[0-9]+ postgres postgres\n42\n"));
  EXPECT_TRUE(runFolders().empty());

  // The user's own instances are another data root's business: the run added none.
  const Ran ls = h_->Run({"ls", "--json"});
  EXPECT_EQ(ls.out, "[]\n") << ls.err;

  const Ran missing = h_->Run({"run", redis_, "--", "/nonexistent/command"});
  EXPECT_EQ(missing.code, 127);
  const Ran noCommand = h_->Run({"run", redis_});
  EXPECT_EQ(noCommand.code, 2);
  EXPECT_THAT(noCommand.err, HasSubstr("give the command after --"));
}

TEST_F(Run, InstancesEndWithTheRunHoweverItEnds) {
  const struct {
    const char* name;
    int signal;       // sent to the run
    bool killKeeper;  // the keeper is killed too: the next command removes what is left
    int code;         // the run's exit status (-1: killed)
  } cases[] = {
      {"SIGTERM to the run", SIGTERM, false, 128 + SIGTERM},
      {"SIGKILL to the run", SIGKILL, false, -1},
      {"SIGKILL to the run and its keeper", SIGKILL, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    const pid_t run = startSleeping(&port);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(ports::TCPProbe(port, 500ms));
    const std::vector<fs::path> folders = runFolders();
    ASSERT_EQ(folders.size(), 1u);
    std::ifstream mark(folders.front() / "run");
    std::string word;
    int keeper = 0;
    mark >> word >> keeper;
    ASSERT_EQ(word, "keeper");
    // The command: the run's one child besides the keeper.
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", run, run));
    int command = 0;
    for (int child; children >> child;) {
      if (child != keeper) command = child;
    }
    ASSERT_GT(command, 0);

    ::kill(run, c.signal);
    if (c.killKeeper) ::kill(keeper, SIGKILL);
    int status = 0;
    ::waitpid(run, &status, 0);
    if (c.code >= 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
    } else {
      ::kill(command, SIGKILL);  // orphaned with its run
    }
    ::close(out_);
    out_ = -1;

    if (c.killKeeper) {
      EXPECT_TRUE(ports::TCPProbe(port, 500ms)) << "the server should outlive its keeper";
      EXPECT_EQ(runFolders().size(), 1u);
      const Ran ls = h_->Run({"ls"});
      EXPECT_EQ(ls.code, 0) << ls.err;
      EXPECT_THAT(ls.err,
                  HasSubstr("removed 1 instance left by a `kelvarion run` that was killed"));
      EXPECT_TRUE(runFolders().empty());
      EXPECT_FALSE(ports::TCPProbe(port, 200ms));
    } else {
      EXPECT_TRUE(eventually([&] { return runFolders().empty(); }));
      EXPECT_TRUE(eventually([&] { return !ports::TCPProbe(port, 100ms); }));
    }
  }
}

TEST_F(Run, TwoRunsAtOnceGetPortsOfTheirOwn) {
  auto one = [&] {
    return h_->Run({"run", redis_, "--", "/bin/sh", "-c", "echo $REDIS_PORT; sleep 1"});
  };
  auto a = std::async(std::launch::async, one), b = std::async(std::launch::async, one);
  const Ran ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.code, 0) << ra.err;
  ASSERT_EQ(rb.code, 0) << rb.err;
  EXPECT_NE(ra.out, rb.out);
  EXPECT_TRUE(runFolders().empty());
}

TEST_F(Run, MemoryKeepsTheDataOnATmpfsWithoutFlushes) {
  const Ran r = h_->Run(
      {"run", "--memory", postgres_, redis_, "--", "/bin/sh", "-c",
       "stat -L -f -c %T \"$KELVARION_DATA_DIR\"/runs/*/instances; "
       "for d in \"$KELVARION_DATA_DIR\"/runs/*; do [ -L \"$d\" ] && readlink \"$d\"; done; "
       "psql -XAtc 'show fsync' -c 'show synchronous_commit'; "
       "redis-cli -u \"$REDIS_URL\" config get save | tail -n 1; "
       "echo \"[$DATABASE_URL]\""});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string fsType, folder, fsync, syncCommit, save, url;
  for (std::string* line : {&fsType, &folder, &fsync, &syncCommit, &save, &url})
    std::getline(lines, *line);
  EXPECT_EQ(fsType, "tmpfs");
  EXPECT_THAT(folder, ::testing::StartsWith("/dev/shm/kelvarion-run-"));
  EXPECT_EQ(fsync, "off");
  EXPECT_EQ(syncCommit, "off");
  EXPECT_EQ(save, "");
  EXPECT_THAT(url, HasSubstr("[postgresql://"));  // the SQL engine's, not Redis's
  EXPECT_TRUE(runFolders().empty());
  EXPECT_FALSE(fs::exists(folder));
}

// A run from an exported snapshot sees the data saved in it, in an instance of the archive's
// own engine whose variables come before a listed engine's; a file that is no archive, or no
// instance asked for at all, fails before COMMAND runs.
TEST_F(Run, FromAnExportedSnapshotTheCommandSeesItsData) {
  ASSERT_EQ(h_->Run({"new", redis_, "--name", "seed", "--start"}).code, 0);
  const auto set = [&](const std::string& value) {
    return h_->Bash("eval \"$(kelvarion env seed)\" && redis-cli -u \"$REDIS_URL\" SET k " + value);
  };
  Ran r = set("saved");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ((r = h_->Run({"snapshot", "seed", "first"})).code, 0) << r.err;
  const fs::path dir = h_->root().parent_path();
  const std::string archive = (dir / "seed.tar.gz").string();
  ASSERT_EQ((r = h_->Run({"export", "seed", "first", archive})).code, 0) << r.err;
  ASSERT_EQ(set("later").code, 0);  // the seed goes on; the archive keeps what it saved
  std::ofstream(dir / "notes.txt") << "not an archive\n";

  const std::string get = "redis-cli -u \"$REDIS_URL\" GET k";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"run", "--from", archive, "--", "/bin/sh", "-c", get}, 0, "saved\n", ""},
      {{"run", "--from", archive, redis_, "--", "/bin/sh", "-c", get}, 0, "saved\n", ""},
      {{"run", "--from", (dir / "notes.txt").string(), "--", "/bin/sh", "-c", "echo ran"},
       1, "", "is not a snapshot archive"},
      {{"run", "--", "/bin/sh", "-c", "echo ran"}, 2, "", "name an engine or an exported snapshot"},
  };
  for (const auto& c : cases) {
    r = h_->Run(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(runFolders().empty());
  }
  EXPECT_EQ(h_->Run({"ls", "--names"}).out, "seed\n");  // the runs' instances are their own
}

}  // namespace
}  // namespace kelvarion::testing
