// The manager with the real adapters, downloader and process layer, fetching real engine
// builds from the engine mirror served on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "engines/redis/redis.h"
#include "manager/engines_test_support.h"
#include "paths/paths.h"
#include "process/process.h"
#include "support/engine_mirror.h"

namespace kelvarion::manager {
namespace {

namespace fs = std::filesystem;
using kelvarion::testing::ServerGuard;
using ::testing::HasSubstr;
using testing::ManagerEngines;

TEST_F(ManagerEngines, RedisAndPostgresFromDownloadToDelete) {
  for (const char* engine : {"redis", "postgresql"}) {
    SCOPED_TRACE(engine);
    sink_->Clear();
    auto created = m_->CreateInstance({"", engine, "", 0});
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->Version, mirror_.Versions(engine).front());
    const domain::Instance in = settle(created->ID);
    ASSERT_EQ(in.Status, "stopped") << ::testing::PrintToString(sink_->Summary());

    // Download, verify, unpack, initialise, then the two closing events, in this order.
    std::vector<std::string> phases;
    for (const std::string& s : sink_->Summary()) {
      // The version lists' own announcements may arrive at any point.
      if (s.starts_with("manifest:") || s.starts_with("engines:")) continue;
      if (phases.empty() || phases.back() != s) phases.push_back(s);
    }
    EXPECT_THAT(phases, ::testing::ElementsAre(
                            "download:progress downloading", "download:progress verifying",
                            "download:progress extracting", "download:progress initializing",
                            "instance:status stopped", "download:complete"));

    ASSERT_TRUE(m_->StartInstance(in.ID)) << m_->GetLogs(in.ID, 50).value_or("");
    const domain::Instance running = m_->GetInstance(in.ID).value();
    EXPECT_EQ(running.Status, "running");
    EXPECT_GT(running.PID, 0);
    if (std::string(engine) == "redis") {
      EXPECT_THAT(client(in, "redis-cli", {"-p", std::to_string(in.Port), "PING"}),
                  HasSubstr("PONG"));
    } else {
      EXPECT_THAT(client(in, "psql",
                         {"-h", "127.0.0.1", "-p", std::to_string(in.Port), "-U", "postgres",
                          "-Atc", "SELECT 40 + 2"}),
                  HasSubstr("42"));
    }
    EXPECT_THAT(m_->GetLogs(in.ID, 200).value(),
                ::testing::Not(HasSubstr("No logs recorded yet.")));

    ASSERT_TRUE(m_->StopInstance(in.ID));
    EXPECT_EQ(m_->GetInstance(in.ID)->Status, "stopped");
    EXPECT_FALSE(process::Alive(running.PID));

    ASSERT_TRUE(m_->DeleteInstance(in.ID));
    EXPECT_FALSE(fs::exists(paths::InstancePath(in.ID)));
    EXPECT_TRUE(fs::exists(paths::EnginePath(in.Engine, in.Version)));  // shared binaries stay
  }
}

TEST_F(ManagerEngines, TwoSimultaneousCreationsDownloadOnce) {
  auto a = m_->CreateInstance({"", "redis", "", 0});
  auto b = m_->CreateInstance({"", "redis", "", 0});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(settle(a->ID).Status, "stopped") << m_->GetInstance(a->ID)->LastError;
  EXPECT_EQ(settle(b->ID).Status, "stopped") << m_->GetInstance(b->ID)->LastError;
  size_t verifying = 0;
  for (const auto& e : sink_->Events()) {
    if (e.name == "download:progress" && e.args[0]["phase"] == "verifying") ++verifying;
  }
  EXPECT_EQ(verifying, 1u);
  EXPECT_EQ(sink_->WaitFor("download:complete", 2), true);
}

TEST_F(ManagerEngines, VersionMissingFromTheManifestGivesOneDownloadError) {
  // Creation refuses it outright; a direct download reports it once.
  EXPECT_EQ(m_->CreateInstance({"", "redis", "0.0.1", 0}).error().message(),
            "version \"0.0.1\" is not available for redis");
  EXPECT_EQ(m_->DownloadEngine("redis", "0.0.1").error().message(),
            "engine redis: version \"0.0.1\" not found in manifest");
  size_t errors = 0;
  for (const auto& e : sink_->Events()) {
    if (e.name == "download:error") {
      ++errors;
      EXPECT_EQ(e.args[2], "engine redis: version \"0.0.1\" not found in manifest");
    }
  }
  EXPECT_EQ(errors, 1u);
}

TEST_F(ManagerEngines, AKilledRedisServerIsSeenAtOnceAndAStopIsNoCrash) {
  // A port of its own: tests run side by side, and the suggested port may be another's.
  auto created = m_->CreateInstance({"", "redis", "", kelvarion::testing::FreePort()});
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(settle(created->ID).Status, "stopped");

  ASSERT_TRUE(m_->StartInstance(created->ID)) << m_->GetLogs(created->ID, 50).value_or("");
  const int pid = m_->GetInstance(created->ID)->PID;
  ASSERT_GT(pid, 0);
  sink_->Clear();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_->GetInstance(created->ID)->Status == "running" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const domain::Instance after = m_->GetInstance(created->ID).value();
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.PID, 0);
  EXPECT_THAT(after.LastError,
              ::testing::StartsWith("server exited unexpectedly: signal: killed\n"));
  ASSERT_TRUE(sink_->WaitFor("instance:error"));

  // Started again and stopped on request: no report of a crash.
  ASSERT_TRUE(m_->StartInstance(created->ID));
  EXPECT_EQ(m_->GetInstance(created->ID)->LastError, "");
  sink_->Clear();
  ASSERT_TRUE(m_->StopInstance(created->ID));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(m_->GetInstance(created->ID)->Status, "stopped");
  for (const auto& e : sink_->Events()) EXPECT_NE(e.name, "instance:error") << e.args.dump();
}

TEST_F(ManagerEngines, AStopNeverReachesAnotherRedisOnAPortTheRowWasMovedTo) {
  auto created = m_->CreateInstance({"", "redis", "", kelvarion::testing::FreePort()});
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(settle(created->ID).Status, "stopped");
  ASSERT_TRUE(m_->StartInstance(created->ID)) << m_->GetLogs(created->ID, 50).value_or("");
  const domain::Instance mine = m_->GetInstance(created->ID).value();

  // Another Redis, with data of its own, on the port the row is about to name.
  engines::redis::Adapter redis;
  ServerGuard theirs(redis, box_.NewInstance("redis", mine.Version, "theirs"));
  ASSERT_TRUE(theirs.StartAndWait());
  const std::string port = std::to_string(theirs.instance().Port);
  ASSERT_THAT(client(mine, "redis-cli", {"-p", port, "SET", "kept", "yes"}), HasSubstr("OK"));

  // The row shows "error" while its server lives: its port cannot be changed.
  auto st = store::Store::Open(paths::AppDataRoot());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->UpdateStatus(mine.ID, "error", mine.PID));
  EXPECT_EQ(m_->UpdateInstance(mine.ID, mine.Name, theirs.instance().Port).error().message(),
            "cannot change port while database is running; please stop it first");
  // A row an older version moved all the same: the stop still ends only its own server.
  ASSERT_TRUE((*st)->UpdateInstance(mine.ID, mine.Name, theirs.instance().Port));
  ASSERT_TRUE(m_->StopInstance(mine.ID));
  EXPECT_FALSE(process::Alive(mine.PID));
  EXPECT_EQ(m_->GetInstance(mine.ID)->Status, "stopped");
  EXPECT_THAT(client(mine, "redis-cli", {"-p", port, "GET", "kept"}), HasSubstr("yes"));
  EXPECT_TRUE(process::Alive(theirs.pid()));
}

}  // namespace
}  // namespace kelvarion::manager
