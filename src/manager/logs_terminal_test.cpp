#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/quote.h"
#include "manager/fake_test_support.h"
#include "manager/log_rotation.h"

namespace kelvarion::manager {
namespace {

using ::testing::Contains;
using testing::Fixture;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using kelvarion::testing::WriteFile;

TEST(Logs, TailOfTheLogFilesInNameOrder) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis");
  EXPECT_EQ(m.GetLogs(in.ID, 200).value(), "No logs recorded yet.");

  const fs::path logs = in.LogDir;
  WriteFile(logs / "a.log", "x\ny\n");
  WriteFile(logs / "b.log", "z");
  WriteFile(logs / "c.txt", "ignored\n");
  WriteFile(logs / "empty.log", "");
  fs::create_directories(logs / "folder.log");
  const struct {
    int lines;
    const char* want;
  } cases[] = {{2, "z\n"},       {3, "y\nz\n"},     {4, "x\ny\nz\n"}, {10, "x\ny\nz\n"},
               {0, "x\ny\nz\n"}, {-5, "x\ny\nz\n"}, {1, ""}};
  for (const auto& c : cases) EXPECT_EQ(m.GetLogs(in.ID, c.lines).value(), c.want) << c.lines;

  WriteFile(logs / "UPPER.LOG", "shouting\r\n");  // sorts first; CR kept
  EXPECT_EQ(m.GetLogs(in.ID, 0).value(), "shouting\r\nx\ny\nz\n");
  EXPECT_EQ(m.GetLogs("missing", 5).error().message(), "no instance with id \"missing\"");
}

TEST(Logs, LongFilesAreCutAcrossReadChunks) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis");
  std::string big;
  for (int i = 0; i < 50000; ++i) big += "line " + std::to_string(i) + "\n";  // > 64 KiB
  WriteFile(fs::path(in.LogDir) / "server.log", big);
  EXPECT_EQ(m.GetLogs(in.ID, 4).value(), "line 49997\nline 49998\nline 49999\n");
  auto all = m.GetLogs(in.ID, 0).value();
  EXPECT_EQ(all, big);
  // A tail longer than one chunk.
  auto many = m.GetLogs(in.ID, 20001).value();
  EXPECT_EQ(many, big.substr(big.find("line 30000\n")));
}

// A stand-in program found along PATH; the fixture records starts instead of running it.
void fakeProgram(const fs::path& dir, const std::string& name) {
  WriteFile(dir / name, "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / name, fs::perms::owner_all);
}

TEST(Folders, DataFolderFallsBackToTheInstanceFolder) {
  Fixture f;
  Manager& m = f.Open();
  fakeProgram(f.dir / "bin", "xdg-open");
  f.env.Set("PATH", (f.dir / "bin").string());
  auto in = f.Create("redis");
  ASSERT_TRUE(m.OpenDataDir(in.ID));
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0], (std::vector<std::string>{(f.dir / "bin" / "xdg-open").string(),
                                                    fs::path(in.DataDir).parent_path().string()}));
  fs::create_directories(in.DataDir);
  ASSERT_TRUE(m.OpenDataDir(in.ID));
  EXPECT_EQ(f.started[1][1], in.DataDir);
  EXPECT_EQ(m.OpenDataDir("missing").error().message(), "no instance with id \"missing\"");
}

TEST(Folders, TerminalGetsTheEngineFolderThroughItsEnvironmentOnly) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis", "Cache's");
  fakeProgram(f.dir / "bin", "xterm");
  f.env.Set("PATH", (f.dir / "bin").string());
  f.env.Set("TERMINAL", nullptr);
  ASSERT_TRUE(m.OpenTerminal(in.ID));
  ASSERT_EQ(f.started.size(), 1u);
  const auto& argv = f.started[0];
  EXPECT_EQ(argv[0], (f.dir / "bin" / "xterm").string());
  EXPECT_EQ(argv[1], "-T");
  EXPECT_EQ(argv[2], "Kelvarion - Cache's");
  // The build the fixture laid out for the instance's version.
  const std::string engine = paths::EnginePath("redis", in.Version);
  for (const std::string& a : argv) EXPECT_EQ(a.find(engine), std::string::npos) << a;
  EXPECT_THAT(f.startedEnv[0], Contains("PATH=" + engine + "/bin:" + (f.dir / "bin").string()));
  EXPECT_THAT(f.startedEnv[0], Contains("KELVARION_ENGINE_BIN=" + engine + "/bin"));
  // The password too, for the client in that shell: in its environment, not its arguments.
  const std::string password = m.GetInstance(in.ID)->Password;
  ASSERT_FALSE(password.empty());
  EXPECT_THAT(f.startedEnv[0], Contains("REDISCLI_AUTH=" + password));
  for (const std::string& a : argv) EXPECT_EQ(a.find(password), std::string::npos) << a;

  // $TERMINAL comes first.
  fakeProgram(f.dir / "bin", "my-term");
  f.env.Set("TERMINAL", "my-term");
  ASSERT_TRUE(m.OpenTerminal(in.ID));
  EXPECT_EQ(f.started[1][0], (f.dir / "bin" / "my-term").string());

  Fixture::RemoveBuilds("redis");
  EXPECT_EQ(m.OpenTerminal(in.ID).error().message(),
            "binaries not found for Cache's v7.0.15 (please download or start the instance first)");
  EXPECT_THAT(m.OpenTerminal("missing").error().message(),
              HasSubstr("instance not found: no instance with id \"missing\""));
  Fixture::LayBuild("redis", in.Version);
  f.env.Set("PATH", (f.dir / "nothing").string());
  f.env.Set("TERMINAL", nullptr);
  EXPECT_THAT(m.OpenTerminal(in.ID).error().message(), HasSubstr("no terminal emulator found"));
}

// A trimmed log keeps its older content beside it, read in front of it, so that the tail
// (and `logs -f`, which compares tails) reads on across a trim; a second trim replaces the
// older file, and a clear empties both.
TEST(Logs, ATrimKeepsOneOlderFileThatTheTailReadsFirst) {
  Fixture f;
  Manager& m = f.Open();
  auto in = f.Create("redis");
  const fs::path logs = in.LogDir;
  WriteFile(logs / "server.log", "one\ntwo\n");
  WriteFile(logs / "kelvarion.log", "ok\n");
  ASSERT_TRUE(TrimLogs(in.LogDir, 100));  // under the limit: left alone
  EXPECT_EQ(fs::file_size(logs / "server.log"), 8u);
  ASSERT_TRUE(TrimLogs(in.LogDir, 5));
  EXPECT_EQ(fs::file_size(logs / "server.log"), 0u);
  // No more than the limit is kept, from the start of a line.
  EXPECT_EQ(base::ReadFile((logs / "server.log.1").string()).value_or(""), "two\n");
  EXPECT_EQ(fs::file_size(logs / "kelvarion.log"), 3u);  // within the limit
  WriteFile(logs / "server.log", "three\n");
  EXPECT_EQ(m.GetLogs(in.ID, 3).value(), "two\nthree\n");

  WriteFile(logs / "server.log", "four and more\n");
  ASSERT_TRUE(TrimLogs(in.LogDir, 4));
  // A line longer than the limit: its end is kept.
  EXPECT_EQ(base::ReadFile((logs / "server.log.1").string()).value_or(""), "ore\n");
  EXPECT_EQ(m.GetLogs(in.ID, 0).value(), "ok\nore\n");

  ASSERT_TRUE(m.ClearLogs(in.ID));
  EXPECT_FALSE(fs::exists(logs / "server.log.1"));
  EXPECT_EQ(m.GetLogs(in.ID, 0).value(), "No logs recorded yet.");
}

TEST(Logs, TheLimitIsAWholeNumberOfMiBInItsRange) {
  const struct {
    const char* text;
    int mib;  // 0: refused
  } cases[] = {{"1", 1},     {" 25 ", 25},       {"10240", 10240}, {"0", 0},
               {"10241", 0}, {"-5", 0},          {"2.5", 0},       {"10M", 0},
               {"", 0},      {"99999999999", 0}, {"0x10", 0},      {"+3", 0}};
  for (const auto& c : cases) {
    auto mib = ParseLogLimitMiB(c.text);
    if (c.mib == 0) {
      ASSERT_FALSE(mib) << c.text;
      EXPECT_EQ(mib.error().message(),
                std::string("the log limit must be a whole number of MiB from 1 to 10240, not ") +
                    base::Quote(c.text));
    } else {
      ASSERT_TRUE(mib) << c.text;
      EXPECT_EQ(*mib, c.mib);
    }
  }
}

// A new limit is stored and holds at once for the logs of running instances; a stopped
// instance's logs wait for its start, which trims them first.
TEST(Logs, ANewLimitTrimsTheLogsOfRunningInstancesAtOnce) {
  Fixture f;
  Manager& m = f.Open();
  EXPECT_EQ(m.LogLimitMiB(), 10);
  auto running = f.Create("redis");
  auto stopped = f.Create("postgresql");
  ASSERT_TRUE(m.StartInstance(running.ID));
  const std::string big(3 * 1024 * 1024, 'x');
  for (const auto& in : {running, stopped}) WriteFile(fs::path(in.LogDir) / "server.log", big);

  EXPECT_FALSE(m.SetLogLimitMiB(0));
  EXPECT_EQ(m.LogLimitMiB(), 10);
  ASSERT_TRUE(m.SetLogLimitMiB(2));
  EXPECT_EQ(m.LogLimitMiB(), 2);
  EXPECT_EQ(m.LogLimitBytes(), 2 * 1024 * 1024);
  EXPECT_EQ(fs::file_size(fs::path(running.LogDir) / "server.log"), 0u);
  EXPECT_EQ(fs::file_size(fs::path(running.LogDir) / "server.log.1"), 2 * 1024 * 1024);
  EXPECT_EQ(fs::file_size(fs::path(stopped.LogDir) / "server.log"), big.size());
  ASSERT_TRUE(m.StartInstance(stopped.ID));
  EXPECT_EQ(fs::file_size(fs::path(stopped.LogDir) / "server.log"), 0u);

  // Kept in the store: the next run of the program holds to it.
  ASSERT_TRUE(m.StopAll());
  f.m.reset();
  EXPECT_EQ(f.Open().LogLimitMiB(), 2);
}

// Servers started from the command line write on while no program of ours runs: the next
// one to open the data root trims their logs before anything else, leaving the older file
// no larger than the limit and holding the newest lines.
TEST(Logs, ALogThatGrewWhileNothingRanIsTrimmedWhenTheNextRunOpens) {
  Fixture f;
  Manager& m = f.Open();
  ASSERT_TRUE(m.SetLogLimitMiB(1));
  auto running = f.Create("redis");
  auto stopped = f.Create("postgresql");
  ASSERT_TRUE(m.StartInstance(running.ID));
  f.m.reset();

  std::string grown;
  for (int i = 0; grown.size() < 6 * 1024 * 1024; ++i) grown += fmt::format("line {}\n", i);
  for (const auto& in : {running, stopped}) WriteFile(fs::path(in.LogDir) / "server.log", grown);
  Manager& next = f.Open();
  const fs::path log = fs::path(running.LogDir) / "server.log";
  EXPECT_EQ(fs::file_size(log), 0u);
  const std::string older = base::ReadFile(log.string() + ".1").value_or("");
  EXPECT_LE(older.size(), 1024u * 1024u);
  EXPECT_GT(older.size(), 1024u * 1024u - 32u);
  EXPECT_TRUE(grown.ends_with(older));
  EXPECT_TRUE(older.starts_with("line ")) << older.substr(0, 20);
  EXPECT_THAT(next.GetLogs(running.ID, 5).value(), HasSubstr(grown.substr(grown.size() - 20)));
  // A stopped instance's log waits for its start.
  EXPECT_EQ(fs::file_size(fs::path(stopped.LogDir) / "server.log"), grown.size());
  ASSERT_TRUE(next.StopAll());
}

}  // namespace
}  // namespace kelvarion::manager
