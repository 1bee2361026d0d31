#include "process/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "support/test_support.h"

namespace kelvarion::process {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

Command sh(const std::string& script, std::vector<std::string> env = Environ()) {
  return Command{"/bin/sh", {"-c", script}, std::move(env), ""};
}

// True once the process is gone from the process table: ended and reaped, not a zombie.
bool waitGone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A process started by a test, killed by the test's end whatever happened.
struct Child {
  int pid = 0;
  ~Child() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// A copy of /bin/sleep inside `dir`/bin, as an engine's server would lie in its folder.
std::string sleepIn(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  fs::copy_file("/bin/sleep", dir / "bin" / "sleep");
  return (dir / "bin" / "sleep").string();
}

TEST(Run, ExitCodesAndStartFailures) {
  EXPECT_TRUE(process::Run(sh("exit 0")));

  auto failed = process::Run(sh("exit 3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");

  auto killed = process::Run(sh("kill -9 $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");

  // A missing or non-executable program fails at once; it never hangs.
  TempDir tmp;
  testing::WriteFile(tmp / "plain", "#!/bin/sh\n");
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {(tmp / "missing").string(),
       "exec " + (tmp / "missing").string() + ": No such file or directory"},
      {(tmp / "plain").string(), "exec " + (tmp / "plain").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    Command cmd{c.path, {}, Environ(), ""};
    auto run = process::Run(cmd);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.want);
    Output out = RunCapture(cmd);
    ASSERT_FALSE(out.Status);
    EXPECT_EQ(out.Status.error().message(), c.want);
    auto launched = Launch(cmd);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), c.want);
  }
}

TEST(RunCapture, GathersBothStreamsInTheOrderWritten) {
  Output out = RunCapture(sh("echo one; echo two >&2; echo three; echo four >&2; exit 2"));
  EXPECT_EQ(out.Text, "one\ntwo\nthree\nfour\n");
  ASSERT_FALSE(out.Status);
  EXPECT_EQ(out.Status.error().message(), "exit status 2");
}

TEST(RunCapture, FeedsStandardInput) {
  // More than any pipe buffer holds in both directions, so reading and writing must
  // interleave.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  Output out = RunCapture(Command{"/bin/cat", {}, Environ(), ""}, big);
  EXPECT_TRUE(out.Status);
  EXPECT_EQ(out.Text, big);

  // A program that never reads its input neither blocks us nor kills us with SIGPIPE.
  out = RunCapture(sh("echo done"), big);
  EXPECT_TRUE(out.Status);
  EXPECT_EQ(out.Text, "done\n");

  // A program that sends its output elsewhere (as a server does to its own log) still gets
  // all of its input.
  TempDir tmp;
  const std::string counted = (tmp / "count").string();
  out = RunCapture(sh("exec >/dev/null 2>&1; sleep 0.2; wc -c > '" + counted + "'"), big);
  EXPECT_TRUE(out.Status);
  EXPECT_EQ(base::ReadFile(counted).value_or(""), std::to_string(big.size()) + "\n");

  // Without input, standard input is /dev/null.
  out = RunCapture(sh("readlink /proc/self/fd/0"));
  EXPECT_EQ(out.Text, "/dev/null\n");
}

TEST(Spawn, EnvironmentFolderSessionAndDescriptors) {
  // A later entry replaces an earlier one of the same name; names are compared exactly.
  Output out = RunCapture(sh("echo \"$X $x\"", {"X=1", "PATH=/usr/bin:/bin", "x=low", "X=2"}));
  EXPECT_EQ(out.Text, "2 low\n");

  TempDir tmp;
  Command pwd = sh("pwd");
  pwd.Dir = tmp.path().string();
  EXPECT_EQ(RunCapture(pwd).Text, fs::canonical(tmp.path()).string() + "\n");

  // The child leads a session of its own, so a terminal's Ctrl+C never reaches it.
  out = RunCapture(sh("echo $$; cut -d' ' -f6 /proc/$$/stat"));
  auto lines = out.Text;
  const auto nl = lines.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(lines.substr(0, nl + 1), lines.substr(nl + 1));

  // A descriptor of ours without close-on-exec does not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  out = RunCapture(sh("ls /proc/$$/fd"));
  ::close(leaky);
  EXPECT_THAT(out.Text, Not(HasSubstr(std::to_string(leaky) + "\n")));
  EXPECT_THAT(out.Text, HasSubstr("2\n"));
}

TEST(DedupEnv, KeepsTheLastEntryOfEachNameAtItsPlace) {
  EXPECT_THAT(DedupEnv({"A=1", "B=2", "A=3", "PATH=x", "Path=y", "C", "C=4"}),
              ElementsAre("B=2", "A=3", "PATH=x", "Path=y", "C=4"));
}

TEST(Launch, AppendsOutputToTheLogAndReapsTheChild) {
  TempDir tmp;
  const std::string log = (tmp / "server.log").string();
  testing::WriteFile(log, "earlier run\n");
  auto fd = OpenAppend(log);
  ASSERT_TRUE(fd) << fd.error().message();
  auto pid = Launch(sh("echo out; echo err >&2"), fd->get());
  fd->reset();
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_GT(*pid, 0);
  // Gone from the process table means the background waiter reaped it.
  EXPECT_TRUE(waitGone(*pid));
  EXPECT_EQ(*base::ReadFile(log), "earlier run\nout\nerr\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);

  auto bad = OpenAppend((tmp / "no" / "such" / "x.log").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "open " + (tmp / "no/such/x.log").string() + ": No such file or directory");
}

TEST(Launch, WaitLaunchedGivesTheEndWithinItsLimitOnly) {
  const struct {
    const char* script;
    const char* want;  // "" for a clean end
  } cases[] = {{"exit 0", ""}, {"exit 4", "exit status 4"}, {"kill -9 $$", "signal: killed"}};
  for (const auto& c : cases) {
    auto pid = Launch(sh(c.script));
    ASSERT_TRUE(pid) << pid.error().message();
    const std::optional<base::Status> end = WaitLaunched(*pid, std::chrono::seconds(5));
    ASSERT_TRUE(end) << c.script;
    EXPECT_EQ(*end ? "" : end->error().message(), c.want) << c.script;
  }

  // A child that outlives the limit is left running, then reaped by its waiter.
  auto slow = Launch(sh("sleep 0.5"));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(WaitLaunched(*slow, std::chrono::milliseconds(50)));
  EXPECT_TRUE(waitGone(*slow));
  const std::optional<base::Status> end = WaitLaunched(*slow, std::chrono::seconds(5));
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
}

TEST(KillIfInside, EndsOnlyAProcessRunningFromTheFolder) {
  TempDir tmp;
  const fs::path engine = tmp / "engines" / "postgresql-16.4";
  const std::string inside = sleepIn(engine);
  // A neighbour whose name starts like the engine folder is outside it.
  const std::string neighbour = sleepIn(tmp / "engines" / "postgresql-16.4x");

  Child own{*Launch(Command{inside, {"60"}, Environ(), ""})};
  Child stranger{*Launch(Command{"/bin/sleep", {"60"}, Environ(), ""})};
  Child near{*Launch(Command{neighbour, {"60"}, Environ(), ""})};
  ASSERT_TRUE(Alive(own.pid));

  EXPECT_FALSE(KillIfInside(stranger.pid, engine.string()));
  EXPECT_FALSE(KillIfInside(near.pid, engine.string()));
  EXPECT_FALSE(KillIfInside(0, engine.string()));
  EXPECT_FALSE(KillIfInside(-1, engine.string()));
  EXPECT_TRUE(Alive(stranger.pid));
  EXPECT_TRUE(Alive(near.pid));

  EXPECT_TRUE(KillIfInside(own.pid, engine.string()));
  EXPECT_TRUE(waitGone(own.pid));
  EXPECT_FALSE(Alive(own.pid));
  // An ended process is nothing to kill.
  EXPECT_FALSE(KillIfInside(own.pid, engine.string()));
}

TEST(KillIfInside, FollowsLinksAndDeletedEngineFolders) {
  TempDir tmp;
  const fs::path real = tmp / "real";
  const std::string exe = sleepIn(real / "engines" / "redis-7");
  fs::create_directory_symlink(real, tmp / "link");
  Child viaLink{*Launch(Command{exe, {"60"}, Environ(), ""})};
  EXPECT_TRUE(KillIfInside(viaLink.pid, (tmp / "link" / "engines" / "redis-7").string()));
  EXPECT_TRUE(waitGone(viaLink.pid));

  // The engine folder removed under a running server: the server is still the engine's.
  Child orphan{*Launch(Command{exe, {"60"}, Environ(), ""})};
  fs::remove_all(real / "engines");
  EXPECT_TRUE(KillIfInside(orphan.pid, (real / "engines" / "redis-7").string()));
  EXPECT_TRUE(waitGone(orphan.pid));
}

// The process id a test's shell wrote to `file`, once it is there.
int pidIn(const std::string& file) {
  for (int i = 0; i < 500; ++i) {
    if (auto text = base::ReadFile(file); text && !text->empty() && text->back() == '\n')
      return std::stoi(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(KillChildrenNaming, EndsOwnChildrenNamingTheFolderWithTheirGroups) {
  TempDir tmp;
  const std::string folder = (tmp / "instances" / "a1").string();
  const std::string helperFile = (tmp / "helper.pid").string();
  const std::string strayFile = (tmp / "stray.pid").string();
  // A tool naming a path below the folder, and a helper of its own in its group.
  Child tool{*Launch(
      Command{"/bin/sh",
              {"-c", "sleep 60 & echo $! > \"$0\"; wait", helperFile, "-D" + folder + "/data"},
              Environ(),
              ""})};
  // Children naming a neighbour of the folder, or nothing.
  Child near{
      *Launch(Command{"/bin/sh", {"-c", "sleep 60", "sh", folder + "x/data"}, Environ(), ""})};
  Child plain{*Launch(sh("sleep 60"))};
  // No child of this process (its parent ended at once), though it names the folder.
  ASSERT_TRUE(process::Run(
      Command{"/bin/sh",
              {"-c", "/bin/sh -c 'sleep 60' sh \"$1\" & echo $! > \"$0\"", strayFile, folder},
              Environ(),
              ""}));
  Child helper{pidIn(helperFile)}, stray{pidIn(strayFile)};
  ASSERT_GT(helper.pid, 0);
  ASSERT_GT(stray.pid, 0);

  EXPECT_EQ(KillChildrenNaming(folder), 1);
  EXPECT_TRUE(waitGone(tool.pid));
  // The helper is no child of this process: whoever reaps it, it has ended.
  for (int i = 0; i < 500 && Alive(helper.pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(helper.pid));
  for (const int other : {near.pid, plain.pid, stray.pid}) EXPECT_TRUE(Alive(other)) << other;
  EXPECT_EQ(KillChildrenNaming(folder), 0);
  EXPECT_EQ(KillChildrenNaming(""), 0);
}

TEST(LookPath, SearchesAbsolutePathElementsOnly) {
  TempDir tmp;
  testing::WriteFile(tmp / "bin" / "tool", "#!/bin/sh\n");
  fs::permissions(tmp / "bin" / "tool", fs::perms::owner_all);
  testing::WriteFile(tmp / "bin" / "plain", "");
  testing::EnvGuard env;
  env.Set("PATH", "relative::" + (tmp / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(LookPath("tool").value_or("?"), (tmp / "bin" / "tool").string());
  EXPECT_EQ(LookPath("sh").value_or("?"), "/usr/bin/sh");

  auto plain = LookPath("plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "exec: \"plain\": executable file not found in $PATH");

  // "." in PATH must not make a program in the current folder count.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp / "bin");
  env.Set("PATH", ".:/usr/bin");
  const bool foundHere = LookPath("tool").has_value();
  fs::current_path(cwd);
  EXPECT_FALSE(foundHere);

  EXPECT_EQ(LookPath("/bin/sh").value_or("?"), "/bin/sh");
  EXPECT_FALSE(LookPath((tmp / "bin" / "plain").string()));
}

}  // namespace
}  // namespace kelvarion::process
