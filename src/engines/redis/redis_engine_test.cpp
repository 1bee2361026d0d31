// The Redis adapter against the real Redis server from the engine mirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "engines/env.h"
#include "engines/redis/redis.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::engines::redis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineMirror;
using testing::EngineSandbox;
using ::testing::HasSubstr;
using testing::ServerGuard;

// Polls up to 200 times at 25 ms, about 5 s in all, and reports whether the process has ended.
bool waitGone(int pid) {
  for (int i = 0; i < 200 && process::Alive(pid); ++i) std::this_thread::sleep_for(25ms);
  return !process::Alive(pid);
}

class Redis : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARION_NEED_ENGINE_MIRROR(mirror_);
    const auto versions = mirror_.Versions(domain::kRedis);
    ASSERT_FALSE(versions.empty());
    version_ = versions.front();
    auto engine = mirror_.Unpack(domain::kRedis, version_, box_.EnginesRoot());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
  }

  // Runs redis-cli from the unpacked bin folder with "-p <port>" before the given arguments and
  // the instance's password in REDISCLI_AUTH; only the captured text comes back, so a failed run
  // shows as an unexpected string.
  std::string cli(const domain::Instance& in, std::vector<std::string> args) {
    const std::string bin = (engine_ / "bin").string();
    args.insert(args.begin(), {"-p", std::to_string(in.Port)});
    process::Command cmd = Command(bin, bin + "/redis-cli", args);
    cmd.Env.push_back("REDISCLI_AUTH=" + in.Password);
    return process::RunCapture(cmd).Text;
  }

  EngineMirror mirror_;
  EngineSandbox box_;
  std::string version_;
  fs::path engine_;
  Adapter redis_;
};

TEST_F(Redis, StartFromNothingProbeSnapshotAndStop) {
  domain::Instance in = box_.NewInstance(domain::kRedis, version_, "cache");
  // No Initialize: Start makes the folders and the configuration itself.
  ServerGuard server(redis_, in);
  ASSERT_TRUE(server.StartAndWait(20)) << base::ReadFile(in.LogDir + "/redis.log").value_or("");
  EXPECT_TRUE(redis_.IsRunning(server.instance()));
  EXPECT_THAT(base::ReadFile(in.ConfigDir + "/redis.conf").value_or(""),
              HasSubstr("\nport " + std::to_string(in.Port) + "\n"));

  // The server found its configuration from the data folder, its working folder, where it
  // keeps its files.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server.pid()) + "/cwd"),
            fs::canonical(in.DataDir));
  // The expected text is the key and its value, each on a line of its own, and the server's dir is
  // the canonical data folder.
  EXPECT_EQ(cli(in, {"CONFIG", "GET", "dir"}), "dir\n" + fs::canonical(in.DataDir).string() + "\n");
  // The server names the user's file as its configuration file, as ConfigArgument gives it; the
  // managed redis.conf comes in only through --include.
  EXPECT_THAT(
      cli(in, {"INFO", "server"}),
      HasSubstr("config_file:" + fs::canonical(in.ConfigDir).string() + "/redis.user.conf"));

  EXPECT_EQ(cli(in, {"SET", "greeting", "hello"}), "OK\n");
  EXPECT_EQ(cli(in, {"SAVE"}), "OK\n");
  EXPECT_TRUE(fs::exists(in.DataDir + "/dump.rdb"));

  ASSERT_TRUE(redis_.Stop(server.instance()));
  EXPECT_FALSE(redis_.IsRunning(server.instance()));
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_THAT(base::ReadFile(in.LogDir + "/redis.log").value_or(""),
              HasSubstr("Ready to accept connections"));

  // The snapshot survives a restart.
  ServerGuard again(redis_, in);
  ASSERT_TRUE(again.StartAndWait(20));
  EXPECT_EQ(cli(in, {"GET", "greeting"}), "hello\n");
}

// The engine folder is deleted under the running server, so its executable no longer exists on
// disk, yet Stop still has to find and end it.
TEST_F(Redis, VanishedEngineFolderFallsBackToTheForcedKill) {
  domain::Instance in = box_.NewInstance(domain::kRedis, version_);
  ASSERT_TRUE(redis_.Initialize(in));
  ASSERT_TRUE(redis_.Initialize(in)) << "a second call writes the configuration again";
  ServerGuard server(redis_, in);
  ASSERT_TRUE(server.StartAndWait(20));
  fs::remove_all(engine_);

  // Known by its pid file even without a recorded id, the server is ended by the kill.
  domain::Instance noPid = server.instance();
  // With no recorded id the server is found through RunDir/redis.pid alone, which must still match
  // the deleted executable and the data folder.
  noPid.PID = 0;
  EXPECT_EQ(redis_.ServerPID(noPid), server.pid());
  EXPECT_TRUE(redis_.Stop(noPid));
  EXPECT_TRUE(waitGone(server.pid()));
  EXPECT_FALSE(redis_.IsRunning(server.instance()));
}

TEST_F(Redis, APasswordSetAtRunTimeStillEndsInAVerifiedStop) {
  domain::Instance in = box_.NewInstance(domain::kRedis, version_);
  ServerGuard server(redis_, in);
  ASSERT_TRUE(server.StartAndWait(20));
  EXPECT_TRUE(fs::exists(in.RunDir + "/redis.pid"));
  // The password changes only on the running server; the instance still holds the old one, which
  // the adapter keeps presenting, so its probe is refused.
  EXPECT_EQ(cli(in, {"CONFIG", "SET", "requirepass", "secret"}), "OK\n");
  EXPECT_FALSE(redis_.IsRunning(server.instance())) << "no PONG without the password";
  // Ownership comes from the pid file, executable and working folder, not from a reply, so the
  // server is still identified as this instance's.
  EXPECT_EQ(redis_.ServerPID(server.instance()), server.pid());

  // The SHUTDOWN sent with the old password is not obeyed, so the server has to end through Stop's
  // fallback.
  ASSERT_TRUE(redis_.Stop(server.instance()));
  EXPECT_FALSE(process::Alive(server.pid()));
  EXPECT_EQ(redis_.ServerPID(server.instance()), 0);
}

TEST_F(Redis, OnlyTheInstancesOwnServerIsStartedOnceAndStopped) {
  domain::Instance in = box_.NewInstance(domain::kRedis, version_);
  ServerGuard server(redis_, in);
  ASSERT_TRUE(server.StartAndWait(20));
  domain::Instance lost = in;
  lost.PID = 0;
  // Start with no recorded id still finds the running server through its pid file and refuses with
  // its pid instead of starting a second one.
  auto second = redis_.Start(lost);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "already running (pid " + std::to_string(server.pid()) + ")");

  // A Redis of the same engine folder on another instance's port, not started for it.
  domain::Instance other = box_.NewInstance(domain::kRedis, version_, "other");
  other.Port = in.Port;
  other.Password = in.Password;  // so that it answers this instance's probe
  ASSERT_TRUE(redis_.WriteConfig(other));
  EXPECT_TRUE(redis_.IsRunning(other)) << "it answers on the port";
  // The process answering on the port runs in in's data folder and records its pid in in's run
  // folder, so it carries none of other's marks.
  EXPECT_EQ(redis_.ServerPID(other), 0) << "but it is not the other instance's";
  other.PID = server.pid();
  EXPECT_EQ(redis_.ServerPID(other), 0) << "not even with its id recorded";
  // Stopping an instance whose server cannot be identified succeeds without touching the process
  // on its port, which keeps answering below.
  ASSERT_TRUE(redis_.Stop(other));
  EXPECT_TRUE(process::Alive(server.pid()));
  EXPECT_EQ(cli(in, {"PING"}), "PONG\n");
}

}  // namespace
}  // namespace kelvarion::engines::redis
