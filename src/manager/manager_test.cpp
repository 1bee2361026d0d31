/*
 * Tests the manager core against fake engine adapters supplied by the Fixture, with no real
 * servers or downloads. Rows are written straight into the store before Manager::New, so its
 * start-up reconciliation meets them as a previous run left them. Each fake's flags (running,
 * loading, foreign, initializeFails, initializeDelayMs) decide what the manager finds. Checks read
 * stored state through GetInstance or Fixture::Stored, and events through the fixture's recording
 * sink. The tests cover reconciliation, the starting-to-running watch, sink failures, version
 * lists, manifest refresh and the settings.
 */
#include "manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "manager/fake_test_support.h"
#include "paths/paths.h"

namespace kelvarion::manager {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;

// Writes a row straight into the store, as an earlier run would have left it.
void storeRow(const std::string& id, const std::string& engine, const std::string& status,
              int pid) {
  // The store is opened separately from any manager, so a test must call this before the manager
  // opens or the rows are not seen at start-up.
  auto st = store::Store::Open(paths::AppDataRoot());
  ASSERT_TRUE(st);
  domain::Instance in;
  in.ID = id;
  in.Name = id;
  in.Engine = engine;
  // Every row gets version 16.4 whatever its engine, which is why the test below lays builds named
  // 16.4 for redis and mysql.
  in.Version = "16.4";
  // The port depends only on the id's length, so "gone" gets 20004; ids of equal length share a
  // port, which these tests never check.
  in.Port = 20000 + static_cast<int>(id.size());
  in.Status = status;
  in.PID = pid;
  in.CreatedAt = base::Time::Now();
  ASSERT_TRUE((*st)->SaveInstance(in));
}

TEST(ManagerCore, ReconcileBringsStoredStatusesInLineWithTheInstancesOwnServers) {
  Fixture f;
  ASSERT_TRUE(paths::EnsureDirectories());
  storeRow("gone", "postgresql", "running", 11);
  storeRow("stale-stopping", "postgresql", "stopping", 12);
  storeRow("unknown-engine", "oracle", "running", 13);
  storeRow("answers", "redis", "stopped", 14);
  storeRow("answers-starting", "redis", "starting", 15);
  storeRow("half-made", "redis", "downloading", 0);
  storeRow("init-fails", "mysql", "downloading", 0);
  storeRow("no-binaries", "postgresql", "downloading", 0);
  storeRow("was-error", "postgresql", "error", 16);
  storeRow("foreign-running", "mariadb", "running", 17);
  storeRow("foreign-stopped", "mariadb", "stopped", 0);

  // With no PostgreSQL server reported, the PostgreSQL rows ("gone", "stale-stopping",
  // "was-error") end up with PID 0 whatever PID was stored.
  f.pg->running = false;
  // The rows' version (16.4) is present for the engines whose half-made rows are made again,
  // and gone for PostgreSQL.
  Fixture::RemoveBuilds("postgresql");
  Fixture::LayBuild("redis", "16.4");
  Fixture::LayBuild("mysql", "16.4");
  // The Redis fake answers as the instance's own server, so "answers" and "answers-starting"
  // become running under the PID the fake reports (4242), not the stored 14 and 15.
  f.redis->running = true;
  Deps deps = f.MakeDeps();
  auto mysql = std::make_shared<testing::FakeAdapter>("mysql");
  // This makes the re-initialisation of "init-fails" fail, producing the "initdb failed ... boom"
  // message checked below.
  mysql->initializeFails = true;
  deps.adapters["mysql"] = mysql;
  // The delay keeps "half-made" in "downloading" long enough for the check just after New to see
  // that start-up has not waited.
  f.redis->initializeDelayMs = 300;
  // Something answers on the MariaDB rows' ports, but it is no server of theirs.
  auto mariadb = std::make_shared<testing::FakeAdapter>("mariadb");
  mariadb->running = true;
  // A server answers on the port but is not identified as the instance's own, so both MariaDB rows
  // end up stopped.
  mariadb->foreign = true;
  deps.adapters["mariadb"] = mariadb;
  auto m = Manager::New(f.sink, deps);
  ASSERT_TRUE(m) << m.error().message();
  f.m = *m;
  // Interrupted creations are initialised again in the background: start-up does not wait.
  EXPECT_EQ((*m)->GetInstance("half-made")->Status, "downloading");
  f.WaitSettled("half-made");
  f.WaitSettled("init-fails");

  const struct {
    const char* id;
    const char* status;
    int pid;
  } want[] = {
      {"gone", "stopped", 0},
      {"stale-stopping", "stopped", 0},
      {"unknown-engine", "stopped", 0},
      // The identified server's id replaces the stored one.
      {"answers", "running", 4242},
      {"answers-starting", "running", 4242},
      {"half-made", "stopped", 0},
      {"init-fails", "error", 0},
      {"no-binaries", "error", 0},
      // The id outlived its server: nothing is left for a stop to end.
      {"was-error", "error", 0},
      {"foreign-running", "stopped", 0},
      {"foreign-stopped", "stopped", 0},
  };
  for (const auto& w : want) {
    auto in = (*m)->GetInstance(w.id);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->Status, w.status) << w.id;
    EXPECT_EQ(in->PID, w.pid) << w.id;
  }
  // The re-initialisations announce themselves as a creation job does; the rest is silent.
  std::map<std::string, std::vector<std::string>> byInstance;
  for (const auto& e : f.sink->Events()) {
    // Instance events name the instance, engine events the engine.
    const domain::Json& first = e.args[0];
    // Engine events carry an object with an "engine" field as their first argument, and instance
    // events carry the id as a plain string.
    const std::string key =
        first.is_object() ? first["engine"].get<std::string>() : first.get<std::string>();
    // For instance:error only the message (the second argument) is kept, which is the form the
    // expectations below use.
    byInstance[key].push_back(e.name == "instance:error" ? e.args[1].get<std::string>()
                                                         : e.name + " " + e.args.dump());
  }
  EXPECT_THAT(byInstance["no-binaries"],
              ElementsAre(R"(instance:status ["no-binaries","error"])",
                          "Database initialization was interrupted or failed on startup"));
  EXPECT_THAT(byInstance["init-fails"],
              ElementsAre(R"(instance:status ["init-fails","error"])",
                          "Startup initialization failed: initdb failed: exit status 1\nboom"));
  EXPECT_THAT(byInstance["half-made"], ElementsAre(R"(instance:status ["half-made","stopped"])"));
  EXPECT_EQ(byInstance["redis"].size(), 2u);  // initializing, then download:complete
  // The operator[] lookups in the checks above insert their keys even when no event arrived, so
  // this count includes every key looked up there.
  EXPECT_EQ(byInstance.size(), 5u) << ::testing::PrintToString(byInstance);
}

TEST(ManagerCore, AnOwnServerStillLoadingIsStartingUntilItAnswers) {
  Fixture f;
  ASSERT_TRUE(paths::EnsureDirectories());
  storeRow("loading", "redis", "stopped", 0);
  storeRow("dies", "postgresql", "running", 0);
  f.redis->running = true;
  f.redis->loading = true;
  f.pg->running = true;
  f.pg->loading = true;
  Manager& m = f.Open();
  // A server that answers but is still loading keeps the row in "starting", and the row already
  // takes the server's PID.
  EXPECT_EQ(f.Stored("loading").Status, "starting");
  EXPECT_EQ(f.Stored("loading").PID, 4242);
  EXPECT_EQ(f.Stored("dies").Status, "starting");

  f.redis->loading = false;  // the dataset is loaded
  f.pg->running = false;     // the server ended while loading
  // The expectations below rely on the background watch having acted by the time this first status
  // event is seen.
  ASSERT_TRUE(f.sink->WaitFor("instance:status", 2));
  EXPECT_EQ(f.Stored("loading").Status, "running");
  EXPECT_EQ(f.Stored("loading").PID, 4242);
  EXPECT_EQ(f.Stored("dies").Status, "stopped");
  EXPECT_EQ(f.Stored("dies").PID, 0);
  (void)m;
}

TEST(ManagerCore, EventsWithoutSinkAreDroppedAndAFailingSinkNeverReachesTheCaller) {
  Fixture f;
  // Opening without a sink must still let the creation job run to completion.
  f.Open(/*withSink=*/false);
  auto in = f.Create("redis");  // no sink: the job's events go nowhere
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.Stored(in.ID).Status, "stopped");

  struct ThrowingSink : EventSink {
    void Emit(const std::string&, const domain::Json&) override {
      throw std::runtime_error("page gone");
    }
  };
  // The replacement sink throws on every emit.
  f.m->SetContext(std::make_shared<ThrowingSink>());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(f.m->StartInstance(in.ID));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The exception is caught and logged to stderr, so StartInstance still succeeds and the status
  // is still stored.
  EXPECT_THAT(err, HasSubstr("WARN: event emit panic on instance:status: page gone\n"));
  EXPECT_EQ(f.Stored(in.ID).Status, "running");
}

TEST(ManagerCore, VersionsAndConnectionDetails) {
  Fixture f;
  Manager& m = f.Open();
  // The fixture's manifest lists the versions newest first, and that order is kept.
  EXPECT_THAT(m.AvailableVersions("postgresql").value(), ElementsAre("17.0", "16.4", "15.1"));
  EXPECT_EQ(m.AvailableVersions("oracle").error().message(), "unknown engine: oracle");

  auto in = f.Create("redis");
  auto cd = m.ConnectionDetails(in.ID);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->Port, in.Port);
  EXPECT_EQ(m.ConnectionDetails("nope").error().message(), "no instance with id \"nope\"");
}

TEST(ManagerCore, BackgroundRefreshReplacesTheManifestOnlyWithOneListingEngines) {
  const struct {
    const char* doc;
    const char* wantFirstRedis;
  } cases[] = {
      {R"({"version": 1})", "7.0.15"},
      {R"({"engines": {}})", "7.0.15"},
      {R"({"engines": {"redis": {"versions": [{"version": "9.9", "platforms": {"linux-amd64": {}}}]}}})",
       "9.9"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Deps deps = f.MakeDeps();
    std::atomic<bool> fetched{false};
    deps.fetchManifest = [&](const std::string&) -> base::Result<manifest::ManifestPtr> {
      auto m = manifest::Parse(c.doc);
      fetched = true;
      return std::make_shared<const manifest::Manifest>(*m);
    };
    auto m = Manager::New(f.sink, deps);
    ASSERT_TRUE(m);
    while (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ((*m)->AvailableVersions("redis")->front(), c.wantFirstRedis) << c.doc;
  }
}

TEST(ManagerCore, Settings) {
  Fixture f;
  Manager& m = f.Open();
  // A fresh fixture starts with every setting off.
  EXPECT_FALSE(m.GetOpenInMenuBar());
  ASSERT_TRUE(m.SetOpenInMenuBar(true));
  EXPECT_TRUE(m.GetOpenInMenuBar());
  ASSERT_TRUE(m.SetShownTrayHint(true));
  EXPECT_TRUE(m.HasShownTrayHint());

  EXPECT_FALSE(m.GetLaunchOnLogin());
  ASSERT_TRUE(m.SetLaunchOnLogin(true));
  EXPECT_TRUE(m.GetLaunchOnLogin());
  // SetLaunchOnLogin(true) writes this desktop entry under the fixture's config folder.
  const std::filesystem::path entry = f.dir / "config" / "autostart" / "kelvarion.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));

  // Removed by hand: the system's answer wins over the stored copy.
  std::filesystem::remove(entry);
  EXPECT_FALSE(m.GetLaunchOnLogin());
  // Unreadable (a folder in its place): the stored copy answers.
  std::filesystem::create_directories(entry);
  EXPECT_TRUE(m.GetLaunchOnLogin());
  // And it cannot be changed: the setting keeps its value.
  std::filesystem::create_directories(entry / "child");
  auto st = m.SetLaunchOnLogin(false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("configure autostart: "));
  EXPECT_TRUE(m.GetLaunchOnLogin());
}

}  // namespace
}  // namespace kelvarion::manager
