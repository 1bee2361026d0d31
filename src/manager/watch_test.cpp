/*
 * Tests the crash watch with real /bin/sh children posing as a redis server's process. An
 * unexpected end (SIGKILL, exit 3, exit 0) must change the stored status, clear the PID and emit
 * one error event carrying the reason and the log's last line. A stop that was asked for must emit
 * none. A server still running when a new manager opens must be watched too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "manager/fake_test_support.h"
#include "process/process.h"

namespace kelvarion::manager {
namespace {

using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stand-in server: a real child process of this test.
int launch(const std::string& script) {
  return process::Launch(process::Command{"/bin/sh", {"-c", script}, process::Environ(), ""})
      .value();
}

// Waits (generously) until the stored status is no longer `from`.
domain::Instance waitLeaves(Fixture& f, const std::string& id, const std::string& from) {
  // Polls every 10 ms for up to 10 s. The stored instance is returned either way, so a timeout
  // shows up as a wrong status in the caller's assertions.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (f.Stored(id).Status == from && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f.Stored(id);
}

// The second argument of the last instance:error event, or empty when none came.
std::string lastInstanceError(Fixture& f) {
  std::string text;
  for (const auto& e : f.sink->Events()) {
    if (e.name == "instance:error") text = e.args[1];
  }
  return text;
}

TEST(CrashWatch, AnUnexpectedEndIsNoticedAndExplained) {
  const struct {
    std::string script;  // the "server"; `kill` ends it with SIGKILL from outside
    bool kill;
    std::string status;
    std::string reason;
  } cases[] = {
      {"exec sleep 30", true, "error", "signal: killed"},
      {"sleep 1; exit 3", false, "error", "exit status 3"},
      {"sleep 1; exit 0", false, "stopped", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Fixture f;
    f.watchServers = true;
    f.Open();
    const domain::Instance in = f.Create("redis");
    {
      // The log is written before the start so that the last line read after the exit is the fatal
      // one the expected message ends with.
      std::ofstream log(in.LogDir + "/redis.log");
      log << "Server initialized\nFatal error loading the DB: Invalid argument. Exiting.\n";
    }
    const int pid = launch(c.script);
    f.redis->pid = pid;
    ASSERT_TRUE(f.m->StartInstance(in.ID));
    ASSERT_EQ(f.Stored(in.ID).PID, pid);
    // Clearing after the start leaves only the exit's events, so the summary must be exactly the
    // status and then the error.
    f.sink->Clear();
    // With exec the shell is replaced by sleep, so SIGKILL reaches the very PID being watched.
    if (c.kill) ::kill(pid, SIGKILL);

    const domain::Instance after = waitLeaves(f, in.ID, "running");
    EXPECT_EQ(after.Status, c.status);
    EXPECT_EQ(after.PID, 0);
    ASSERT_TRUE(f.sink->WaitFor("instance:error"));
    EXPECT_EQ(lastInstanceError(f), "server exited unexpectedly: " + c.reason +
                                        "\nFatal error loading the DB: Invalid argument. Exiting.");
    EXPECT_THAT(f.sink->Summary(),
                ::testing::ElementsAre("instance:status " + c.status, "instance:error"));
  }
}

TEST(CrashWatch, AStopAskedForIsNoCrash) {
  Fixture f;
  f.watchServers = true;
  f.Open();
  const domain::Instance in = f.Create("redis");
  f.redis->pid = launch("exec sleep 30");
  f.redis->stopEndsProcess = true;
  ASSERT_TRUE(f.m->StartInstance(in.ID));
  ASSERT_TRUE(f.m->StopInstance(in.ID));
  // 500 ms outlasts the watch's 300 ms wait for an end record, leaving time for any wrong report
  // to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a wrong report
  EXPECT_EQ(f.Stored(in.ID).Status, "stopped");
  EXPECT_EQ(f.countOf("instance:error"), 0u);
}

TEST(CrashWatch, ServersFoundRunningAtStartUpAreWatchedToo) {
  Fixture f;
  f.watchServers = true;
  f.Open();
  const domain::Instance in = f.Create("redis");
  const int pid = launch("exec sleep 30");
  f.redis->pid = pid;
  ASSERT_TRUE(f.m->StartInstance(in.ID));
  f.m->Close();
  f.m.reset();

  // The server outlives the closed manager, and the new run must both find it running and watch
  // it.
  f.Open();  // a new run finds the server answering
  ASSERT_EQ(f.Stored(in.ID).Status, "running");
  ::kill(pid, SIGKILL);
  EXPECT_EQ(waitLeaves(f, in.ID, "running").Status, "error");
  ASSERT_TRUE(f.sink->WaitFor("instance:error"));
  EXPECT_THAT(lastInstanceError(f), StartsWith("server exited unexpectedly: "));
}

}  // namespace
}  // namespace kelvarion::manager
