/*
 * Exercises the manager's instance lifecycle end to end: creation with its background download and
 * initialize phases, start, stop, update, delete, the bulk start and stop calls, engine downloads
 * and the stored last error. Each test builds a Fixture, opens a Manager from it and drives only
 * the public calls. It then checks three things: the events the fixture's sink recorded (Summary
 * gives each as its name plus status or phase), the row read back with Stored, and counters on the
 * engine objects f.redis and f.pg. Flags such as downloadFails, killWorks, loading and startFails
 * are set before a call to steer it into a failure path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "manager/fake_test_support.h"
#include "paths/paths.h"

namespace kelvarion::manager {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;
using testing::PortHeld;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// An engine that is already installed is not fetched again, but the returned instance still starts
// in "downloading". "latest" resolves to 17.0, and the name is the engine's display name plus that
// version.
TEST(Create, PresentEngineStillGoesThroughDownloadingAndInitializing) {
  Fixture f;
  Manager& m = f.Open();
  auto in = m.CreateInstance({"", "postgresql", "latest", 0});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Status, "downloading");
  EXPECT_EQ(in->Version, "17.0");
  EXPECT_EQ(in->Name, "Postgres 17.0");
  EXPECT_GE(in->Port, 5432);
  EXPECT_EQ(in->DataDir, paths::InstancePath(in->ID) + "/data");
  // The config folder exists as soon as CreateInstance returns, while the data folder appears only
  // once initialization has run.
  EXPECT_TRUE(std::filesystem::is_directory(in->ConfigDir));
  EXPECT_FALSE(std::filesystem::exists(in->DataDir));

  // Only the initializing phase is reported for a present engine. No "downloading" progress
  // appears, and the stopped status comes before download:complete.
  ASSERT_TRUE(f.sink->WaitFor("download:complete"));
  EXPECT_THAT(f.sink->Summary(), ElementsAre("download:progress initializing",
                                             "instance:status stopped", "download:complete"));
  const auto events = f.sink->Events();
  // Initialization has no byte count, so both byte fields are 0 while percent is already 100.
  EXPECT_EQ(
      events[0].args[0].dump(),
      R"({"engine":"postgresql","version":"17.0","bytes_done":0,"bytes_total":0,"percent":100.0,)"
      R"("phase":"initializing","message":"Initializing database..."})");
  EXPECT_EQ(events[2].args.dump(), R"(["postgresql","17.0"])");
  EXPECT_EQ(f.Stored(in->ID).Status, "stopped");
  EXPECT_EQ(f.downloads, 0);
  // The record read back has whole seconds; the one returned keeps the clock's fraction.
  EXPECT_EQ(f.Stored(in->ID).CreatedAt, in->CreatedAt.TruncateToSeconds());
}

// Both creations run while the engine is missing, and the 300 ms delay keeps the first download in
// flight when the second creation asks for the same build.
TEST(Create, MissingEngineIsDownloadedOnceForTwoSimultaneousCreations) {
  Fixture f;
  Manager& m = f.Open();
  Fixture::RemoveBuilds("redis");
  f.downloadDelayMs = 300;
  auto a = m.CreateInstance({"", "redis", "7.0.15", 0});
  auto b = m.CreateInstance({"", "redis", "7.0.15", 0});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name, "Redis 7.0.15");
  // Names are made unique with a " (2)" suffix, and each creation gets its own free port.
  EXPECT_EQ(b->Name, "Redis 7.0.15 (2)");
  EXPECT_NE(a->Port, b->Port);
  // The count 2 makes WaitFor wait for both creations to complete, although only one download ran.
  ASSERT_TRUE(f.sink->WaitFor("download:complete", 2));
  EXPECT_EQ(f.downloads, 1);
  EXPECT_EQ(f.countOf("download:error"), 0u);
  // One series of transfer reports, carrying this download's engine and version.
  size_t transfer = 0;
  // Exactly one "downloading" progress report is expected, so the second creation waits on the
  // first download instead of reporting a transfer of its own.
  for (const auto& e : f.sink->Events()) {
    if (e.name == "download:progress" && e.args[0]["phase"] == "downloading") {
      ++transfer;
      EXPECT_EQ(e.args[0]["engine"], "redis");
      EXPECT_EQ(e.args[0]["version"], "7.0.15");
    }
  }
  EXPECT_EQ(transfer, 1u);
}

// Each case fails one phase of creation. The message stored and emitted carries a prefix naming
// that phase ahead of the underlying error.
TEST(Create, FailuresEndInErrorWithTheirMessages) {
  const struct {
    const char* name;
    bool downloadFails;
    bool initFails;
    const char* message;
  } cases[] = {
      {"download", true, false, "Download failed: download: unexpected status 404"},
      {"initialize", false, true, "Initialize failed: initdb failed: exit status 1\nboom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Open();
    // Only the download case removes the installed build; otherwise the present engine would skip
    // the failing download.
    if (c.downloadFails) Fixture::RemoveBuilds("postgresql");
    f.downloadFails = c.downloadFails;
    f.pg->initializeFails = c.initFails;
    auto in = f.Create("postgresql");
    const auto events = f.sink->Events();
    ASSERT_GE(events.size(), 2u);
    // The last two events are the status change to "error" and then instance:error, whose second
    // argument is the message.
    EXPECT_EQ(events[events.size() - 2].args.dump(), "[\"" + in.ID + "\",\"error\"]");
    EXPECT_EQ(events.back().name, "instance:error");
    EXPECT_EQ(events.back().args[1], c.message);
    EXPECT_EQ(f.Stored(in.ID).Status, "error");
    EXPECT_EQ(f.countOf("download:complete"), 0u);
  }
}

// Each rejected request fails synchronously with its own message, and none of them adds a row.
TEST(Create, RequestErrors) {
  Fixture f;
  Manager& m = f.Open();
  // The first instance takes port 23456 and the name "Cache", so the second request clashes and
  // its message names the owner.
  auto first = f.Create("redis", "Cache", 23456);
  EXPECT_EQ(m.CreateInstance({"x", "oracle", "", 0}).error().message(),
            "unknown engine \"oracle\"");
  EXPECT_EQ(m.CreateInstance({"x", "redis", "", 23456}).error().message(),
            "port 23456 is already assigned to \"Cache\"");
  EXPECT_EQ(m.CreateInstance({"x", "redis", "", 80}).error().message(),
            "port 80 is out of valid range (1024\u201365535)");
  EXPECT_EQ(m.ListInstances()->size(), 1u);
  EXPECT_EQ(first.Name, "Cache");
}

// Version texts from the page become folder names: a hostile or unknown one is refused
// before anything is written, inside the data root or beside it.
TEST(Create, VersionTextsAreCheckedBeforeAnythingIsWritten) {
  Fixture f;
  Manager& m = f.Open();
  const struct {
    std::string engine, version, error;  // error "" = accepted
  } cases[] = {
      {"redis", "x/../../../evil-engine", R"(invalid version "x/../../../evil-engine")"},
      {"redis", "..", R"(invalid version "..")"},
      {"redis", "7.0.0/..", R"(invalid version "7.0.0/..")"},
      {"redis", std::string("7.0.0\0x", 7), R"(invalid version "7.0.0\x00x")"},
      {"redis", "7.0.0 ", R"(invalid version "7.0.0 ")"},
      {"redis", std::string(65, '7'), "invalid version \"" + std::string(65, '7') + "\""},
      {"redis", "9.9.9", R"(version "9.9.9" is not available for redis)"},
      {"redis", "16.4", R"(version "16.4" is not available for redis)"},  // another engine's
      {"../redis", "7.0.0", R"(unknown engine "../redis")"},
      {"redis", "7.0.15", ""},
      {"redis", "latest", ""},
      {"postgresql", "", ""},
  };
  // Lists every path below the fixture's folder, recursively and sorted. Comparing the lists
  // before and after a call shows whether any file or folder was written.
  const auto entries = [&](const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(p)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const auto& c : cases) {
    const auto before = entries(f.dir.path());
    const size_t count = m.ListInstances()->size();
    auto in = m.CreateInstance({"", c.engine, c.version, 0});
    if (c.error.empty()) {
      ASSERT_TRUE(in) << c.version << ": " << in.error().message();
      // Accepted requests, including "latest" and an empty version, must come back with a version
      // that is a single safe path segment.
      EXPECT_TRUE(paths::IsSafeSegment(in->Version)) << in->Version;
      continue;
    }
    ASSERT_FALSE(in) << c.version;
    EXPECT_EQ(in.error().message(), c.error);
    // A refused request leaves both the instance list and the folder tree exactly as they were.
    EXPECT_EQ(m.ListInstances()->size(), count) << c.version;
    EXPECT_EQ(entries(f.dir.path()), before) << c.version;
  }
  // DownloadEngine applies the same version check, so no download is attempted.
  EXPECT_EQ(m.DownloadEngine("redis", "../../evil").error().message(),
            R"(invalid version "../../evil")");
  EXPECT_EQ(f.downloads, 0);
}

// A successful start emits starting and then running, and stores the pid the tests expect from a
// launch, 4242.
TEST(Start, HealthyStartStoresThePidAndRunningStartIsANoOp) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis");
  f.sink->Clear();
  ASSERT_TRUE(m.StartInstance(in.ID));
  EXPECT_THAT(f.sink->Summary(),
              ElementsAre("instance:status starting", "instance:status running"));
  EXPECT_EQ(f.Stored(in.ID).PID, 4242);

  f.sink->Clear();
  // A second start of a running instance emits nothing and launches nothing, so the starts counter
  // stays 1.
  ASSERT_TRUE(m.StartInstance(in.ID));
  EXPECT_TRUE(f.sink->Events().empty());
  EXPECT_EQ(f.redis->starts, 1);
  EXPECT_EQ(m.StartInstance("missing").error().message(), "no instance with id \"missing\"");
}

TEST(Start, ServerThatNeverAnswersIsEndedAndEndsInError) {
  const struct {
    const char* name;
    bool killWorks;
    const char* want;
    int wantPid;
  } cases[] = {
      {"the launched server is ended", true, "error", 0},
      {"one that cannot be ended keeps its id for a stop", false, "error", 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Manager& m = f.Open();
    auto in = f.Create("redis", "Slow");
    f.redis->loading = true;  // runs, never answers
    // killWorks decides whether ending the unready server succeeds. When it fails, the row keeps
    // pid 4242 so a later stop can still reach the server, and CountsAsRunning follows the pid.
    f.killWorks = c.killWorks;
    f.sink->Clear();
    auto st = m.StartInstance(in.ID);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "instance Slow did not become ready within timeout");
    EXPECT_THAT(f.sink->Summary(),
                ElementsAre("instance:status starting", "instance:status error"));
    // One kill attempt is made in both cases after the readiness timeout.
    EXPECT_EQ(f.kills, 1);
    const auto stored = f.Stored(in.ID);
    EXPECT_EQ(stored.Status, c.want);
    EXPECT_EQ(stored.PID, c.wantPid);
    EXPECT_EQ(stored.CountsAsRunning(), c.wantPid > 0);
  }
}

TEST(Start, TheLaunchedServersIdIsStoredBeforeItAnswers) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis", "Loading");
  f.redis->loading = true;
  // StartInstance runs on its own thread so the row can be polled while the server is still
  // loading and has not answered.
  std::thread starter([&] { (void)m.StartInstance(in.ID); });
  domain::Instance seen;
  // The loop polls up to 200 times, 2 ms apart (about 400 ms), and stops as soon as a pid appears.
  for (int i = 0; i < 200; ++i) {
    seen = f.Stored(in.ID);
    if (seen.PID != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  starter.join();
  // The pid is written while the status is still "starting", before readiness is known.
  EXPECT_EQ(seen.Status, "starting");
  EXPECT_EQ(seen.PID, 4242);
}

TEST(Start, AnOwnServerRunningAlreadyIsNeverStartedTwice) {
  const struct {
    const char* name;
    const char* stored;
    bool loading;
    const char* want;
  } cases[] = {
      {"answers", "stopped", false, "running"},
      {"still loading", "error", true, "starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Manager& m = f.Open();
    auto in = f.Create("redis", "Twice");
    ASSERT_TRUE(m.StartInstance(in.ID));
    ASSERT_TRUE(f.m->GetInstance(in.ID));
    // The row lost track of its server (a crash of this program in the wrong moment).
    auto st = store::Store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st);
    // A second store handle on the same data root rewrites the row to the case's status with pid
    // 0, as if the running server had been forgotten.
    ASSERT_TRUE((*st)->UpdateStatus(in.ID, c.stored, 0));
    f.redis->loading = c.loading;
    PortHeld held(in.Port);  // the server holds the port
    ASSERT_EQ(held.port(), in.Port);
    f.sink->Clear();
    // Asked to start what runs already: a success, as Start all reports it.
    EXPECT_TRUE(m.StartInstance(in.ID));
    // Still one launch: the manager recognised the server on the port as its own and took it back
    // rather than starting another.
    EXPECT_EQ(f.redis->starts, 1);
    // The status becomes "running" when the server answers and "starting" while it loads, and pid
    // 4242 is restored in both cases.
    EXPECT_EQ(f.Stored(in.ID).Status, c.want);
    EXPECT_EQ(f.Stored(in.ID).PID, 4242);
    // The same forgotten row is set up again so that StartAll is checked on this path too.
    ASSERT_TRUE((*st)->UpdateStatus(in.ID, c.stored, 0));
    EXPECT_TRUE(m.StartAll());
    EXPECT_EQ(f.redis->starts, 1);
    f.redis->running = false;  // let a background wait for the loading server end
  }
}

// With foreign set, the server holding the port is not this instance's. The start is refused as a
// port conflict and the row stays "stopped".
TEST(Start, AForeignServerOnThePortIsAPortConflict) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis", "R");
  f.redis->running = true;
  f.redis->foreign = true;
  PortHeld held(in.Port);
  ASSERT_EQ(held.port(), in.Port);
  auto st = m.StartInstance(in.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "port conflict: port " + std::to_string(in.Port) + " is already in use");
  EXPECT_EQ(f.Stored(in.ID).Status, "stopped");

  // Neither a stop nor a delete touches it.
  ASSERT_TRUE(m.StopInstance(in.ID));
  ASSERT_TRUE(m.DeleteInstance(in.ID));
  // Neither the stop nor the delete asks the shutdown tool or kills anything.
  EXPECT_EQ(f.redis->stops, 0);
  EXPECT_EQ(f.kills, 0);
}

// A launch failure passes its error through with a "start <name>: " prefix, sets the row to
// "error" and leaves the pid at 0.
TEST(Start, LaunchFailureAndPortConflict) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis", "R");
  f.redis->startFails = true;
  auto st = m.StartInstance(in.ID);
  EXPECT_EQ(st.error().message(), "start R: fork/exec: no such file");
  EXPECT_EQ(f.Stored(in.ID).Status, "error");
  EXPECT_EQ(f.Stored(in.ID).PID, 0);
}

TEST(Start, DownloadThenPortConflictLeavesTheInstanceStopped) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis", "R");
  Fixture::RemoveBuilds("redis");  // the engine folder went away since
  PortHeld held(in.Port);
  ASSERT_EQ(held.port(), in.Port);
  f.sink->Clear();
  auto st = m.StartInstance(in.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "port conflict: port " + std::to_string(in.Port) + " is already in use");
  // The missing engine is fetched before the port is checked, so a conflict found afterwards ends
  // the sequence with "stopped" instead of "error".
  EXPECT_EQ(f.downloads, 1);
  EXPECT_THAT(f.sink->Summary(),
              ElementsAre("instance:status downloading", "download:progress downloading",
                          "instance:status stopped"));
  EXPECT_EQ(f.Stored(in.ID).Status, "stopped");

  // Without a download, a port conflict writes no status at all.
  f.sink->Clear();
  EXPECT_FALSE(m.StartInstance(in.ID));
  EXPECT_TRUE(f.sink->Events().empty());
}

// The shutdown tool is tried first. If it fails and the server still runs, one kill follows, and
// only a refused kill leaves "error" with the pid kept for a later attempt.
TEST(Stop, StopFallsBackToTheGuardedKill) {
  const struct {
    const char* name;
    bool stopFails;
    bool stopStopsServer;
    bool killWorks;
    bool goneBeforeStop;
    const char* wantStatus;
    int wantPid;
    int wantKills;
  } cases[] = {
      {"clean stop", false, true, true, false, "stopped", 0, 0},
      {"tool fails, server already gone", true, false, true, true, "stopped", 0, 0},
      {"tool fails, kill ends it", true, false, true, false, "stopped", 0, 1},
      {"tool fails, kill refused", true, false, false, false, "error", 4242, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Manager& m = f.Open();
    auto in = f.Create("redis", "R");
    ASSERT_TRUE(m.StartInstance(in.ID));
    f.redis->stopFails = c.stopFails;
    f.redis->stopStopsServer = c.stopStopsServer;
    f.killWorks = c.killWorks;
    if (c.goneBeforeStop) f.redis->running = false;
    f.sink->Clear();
    auto st = m.StopInstance(in.ID);
    // The call succeeds exactly when the final status is "stopped".
    EXPECT_EQ(st.has_value(), std::string(c.wantStatus) == "stopped");
    if (!st) {
      EXPECT_EQ(st.error().message(), "stop R: shutdown tool failed: exit status 1");
    }
    // Every case emits "stopping" followed by the final status, with nothing in between.
    EXPECT_THAT(f.sink->Summary(), ElementsAre("instance:status stopping",
                                               std::string("instance:status ") + c.wantStatus));
    EXPECT_EQ(f.Stored(in.ID).Status, c.wantStatus);
    EXPECT_EQ(f.Stored(in.ID).PID, c.wantPid);
    EXPECT_EQ(f.kills, c.wantKills);
  }
}

// Stopping an instance that is not running emits nothing and never calls the shutdown tool.
TEST(Stop, StoppedInstanceIsANoOp) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis");
  f.sink->Clear();
  ASSERT_TRUE(m.StopInstance(in.ID));
  EXPECT_TRUE(f.sink->Events().empty());
  EXPECT_EQ(f.redis->stops, 0);
}

TEST(All, StopAllRunsInParallelAndReportsEachInstance) {
  Fixture f;
  Manager& m = f.Open();
  std::vector<domain::Instance> list;
  for (const char* name : {"A", "B", "C"}) list.push_back(f.Create("redis", name));
  auto idle = f.Create("postgresql", "Idle");
  for (const auto& in : list) ASSERT_TRUE(m.StartInstance(in.ID));
  // maxStopsInProgress reaching 3 below shows that all three stops were in progress at the same
  // time.
  f.redis->stopBarrier = 3;

  ::testing::internal::CaptureStderr();
  auto r = m.StopAllWithResults();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(f.redis->maxStopsInProgress, 3);
  std::vector<std::string> names;
  for (const auto& res : r.results) {
    names.push_back(res.Name);
    EXPECT_TRUE(res.Success);
  }
  EXPECT_THAT(names, UnorderedElementsAre("A", "B", "C"));
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_THAT(
        log, HasSubstr(std::string("INFO: instance ") + name + " (redis) stopped successfully\n"));
  }
  // The idle postgresql instance is neither among the results nor changed by the bulk stop.
  EXPECT_EQ(f.Stored(idle.ID).Status, "stopped");

  // Nothing running: no results, no error.
  auto none = m.StopAllWithResults();
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.results.empty());
}

TEST(All, StopAllAndStartAllNameTheFailures) {
  Fixture f;
  Manager& m = f.Open();
  auto a = f.Create("redis", "A");
  ASSERT_TRUE(m.StartInstance(a.ID));
  f.redis->stopFails = true;
  f.killWorks = false;
  ::testing::internal::CaptureStderr();
  auto r = m.StopAllWithResults();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.status);
  // The bulk stop's message joins failures as "name (engine): error", and each result carries that
  // same error text.
  EXPECT_EQ(r.status.error().message(),
            "errors stopping instances: A (redis): stop A: shutdown tool failed: exit status 1");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_FALSE(r.results[0].Success);
  EXPECT_EQ(r.results[0].Error, "stop A: shutdown tool failed: exit status 1");
  EXPECT_THAT(log,
              HasSubstr("ERROR: instance A (redis) failed to stop: stop A: shutdown tool failed"));

  Fixture g;
  Manager& m2 = g.Open();
  auto ok = g.Create("postgresql", "Good");
  auto bad = g.Create("redis", "Bad");
  g.redis->startFails = true;
  auto st = m2.StartAll();
  ASSERT_FALSE(st);
  // StartAll names failures without the engine, as "name: error".
  EXPECT_EQ(st.error().message(),
            "errors starting instances: Bad: start Bad: fork/exec: no such file");
  // One instance's failure does not keep the others from being started.
  EXPECT_EQ(g.Stored(ok.ID).Status, "running");
}

TEST(Update, RenamesAndPortRules) {
  Fixture f;
  Manager& m = f.Open();
  auto other = f.Create("redis", "Other", 25001);
  auto in = f.Create("redis", "Mine", 25002);
  ASSERT_TRUE(m.StartInstance(in.ID));

  // The name is trimmed before it is checked, so whitespace alone counts as empty.
  EXPECT_EQ(m.UpdateInstance(in.ID, "  \t", 25002).error().message(),
            "instance name cannot be empty");
  // Any port change is refused while the server runs, but a rename that keeps the port succeeds.
  EXPECT_EQ(m.UpdateInstance(in.ID, "x", 25003).error().message(),
            "cannot change port while database is running; please stop it first");
  EXPECT_THAT(m.UpdateInstance("nope", "x", 1).error().message(),
              HasSubstr("instance not found: no instance with id \"nope\""));
  ASSERT_TRUE(m.UpdateInstance(in.ID, "  Renamed  ", 25002));  // own port: not "already assigned"
  // The stored name has the surrounding spaces removed.
  EXPECT_EQ(f.Stored(in.ID).Name, "Renamed");
  EXPECT_EQ(f.redis->configsWritten, 1);

  // A row in "error" whose server still lives keeps its port as well.
  auto st = store::Store::Open(paths::AppDataRoot());
  ASSERT_TRUE(st);
  // The row is set to "error" with a live pid, which must still block a port change.
  ASSERT_TRUE((*st)->UpdateStatus(in.ID, "error", 4242));
  EXPECT_EQ(m.UpdateInstance(in.ID, "Renamed", 25003).error().message(),
            "cannot change port while database is running; please stop it first");
  EXPECT_EQ(f.Stored(in.ID).Port, 25002);

  ASSERT_TRUE(m.StopInstance(in.ID));
  // Once stopped, the port rule is the same as at creation and names the instance that owns the
  // port.
  EXPECT_EQ(m.UpdateInstance(in.ID, "Renamed", 25001).error().message(),
            "port 25001 is already assigned to \"Other\"");
  ASSERT_TRUE(m.UpdateInstance(in.ID, "Other", 25004));  // names are not made unique on rename
  EXPECT_EQ(f.Stored(in.ID).Port, 25004);
  EXPECT_EQ(f.Stored(other.ID).Name, "Other");
}

TEST(Delete, StopsFirstAndRemovesTheFolder) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis", "R");
  ASSERT_TRUE(m.StartInstance(in.ID));

  f.redis->stopFails = true;
  f.killWorks = false;
  // A stop that fails blocks the delete, and the instance folder is left in place.
  EXPECT_THAT(m.DeleteInstance(in.ID).error().message(), HasSubstr("stop before delete: stop R: "));
  EXPECT_TRUE(std::filesystem::exists(paths::InstancePath(in.ID)));

  f.redis->stopFails = false;
  ASSERT_TRUE(m.DeleteInstance(in.ID));
  EXPECT_FALSE(std::filesystem::exists(paths::InstancePath(in.ID)));
  // After deletion, lookups report not-found, and a second delete fails with the missing-id
  // message.
  EXPECT_TRUE(m.GetInstance(in.ID).error().IsNotFound());
  EXPECT_EQ(m.DeleteInstance(in.ID).error().message(), "no instance with id \"" + in.ID + "\"");
}

// Two concurrent starts of the same instance end with one launch, so starts of one instance do not
// overlap.
TEST(Serialisation, TwoStartsOfOneInstanceLaunchOneServer) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis");
  std::thread t1([&] { (void)m.StartInstance(in.ID); });
  std::thread t2([&] { (void)m.StartInstance(in.ID); });
  t1.join();
  t2.join();
  EXPECT_EQ(f.redis->starts, 1);
}

// A version absent from the manifest fails before any transfer. It emits one download:error event
// carrying the engine, version and message.
TEST(Downloads, MissingVersionFailsWithTheLookupMessageAndOneEvent) {
  Fixture f;
  Manager& m = f.Open();
  const std::string want = "engine postgresql: version \"9.6\" not found in manifest";
  EXPECT_EQ(m.DownloadEngine("postgresql", "9.6").error().message(), want);
  const auto events = f.sink->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "download:error");
  EXPECT_EQ(events[0].args, domain::Json::array({"postgresql", "9.6", want}));
  EXPECT_EQ(f.downloads, 0);
}

// A failed download is not remembered: the next request downloads again, and only the failure
// emits an error event.
TEST(Downloads, FailedDownloadIsTriedAgainNextTime) {
  Fixture f;
  Manager& m = f.Open();
  f.downloadFails = true;
  EXPECT_EQ(m.DownloadEngine("redis", "7.0.15").error().message(),
            "download: unexpected status 404");
  f.downloadFails = false;
  EXPECT_TRUE(m.DownloadEngine("redis", "7.0.15"));
  EXPECT_EQ(f.downloads, 2);
  EXPECT_EQ(f.countOf("download:error"), 1u);
}

TEST(LastError, KeptUntilTheNextSuccessAndRetryRedoesAFailedCreation) {
  Fixture f;
  Manager& m = f.Open();
  Fixture::RemoveBuilds("redis");
  f.downloadFails = true;
  // Creation fails at the download, stores its message as LastError and never reaches
  // initialization.
  const domain::Instance in = f.Create("redis");
  EXPECT_EQ(f.Stored(in.ID).Status, "error");
  EXPECT_EQ(f.Stored(in.ID).LastError, "Download failed: download: unexpected status 404");
  EXPECT_EQ(f.redis->initializes, 0);

  f.downloadFails = false;
  f.sink->Clear();
  // RetryDownload reruns the whole creation path (download, initialize, stopped) and clears
  // LastError.
  ASSERT_TRUE(m.RetryDownload(in.ID));
  f.WaitSettled(in.ID);
  EXPECT_EQ(f.Stored(in.ID).Status, "stopped");
  EXPECT_EQ(f.Stored(in.ID).LastError, "");
  EXPECT_EQ(f.redis->initializes, 1);
  EXPECT_THAT(f.sink->Summary(),
              ::testing::ElementsAre("instance:status downloading", "download:progress downloading",
                                     "download:progress initializing", "instance:status stopped",
                                     "download:complete"));
  // With nothing failed, a retry is refused.
  EXPECT_FALSE(m.RetryDownload(in.ID));  // nothing failed

  // A failed start also stores LastError, and the next successful start clears it.
  f.redis->startFails = true;
  EXPECT_FALSE(m.StartInstance(in.ID));
  EXPECT_EQ(f.Stored(in.ID).LastError, "start " + in.Name + ": fork/exec: no such file");
  f.redis->startFails = false;
  ASSERT_TRUE(m.StartInstance(in.ID));
  EXPECT_EQ(f.Stored(in.ID).LastError, "");
}

}  // namespace
}  // namespace kelvarion::manager
