// The log keeper against a real store and data-root lock, with a live process standing in
// for an instance's server.
#include "logkeeper/keeper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "ipc/lock.h"
#include "paths/paths.h"
#include "process/process.h"
#include "store/store.h"
#include "support/test_support.h"

namespace kelvarion::logkeeper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvarion::testing::EnvGuard;
using kelvarion::testing::TempDir;

// A data root with one instance that counts as running, its "server" a live `sleep`, and a
// 3 MiB log against a limit of 1 MiB.
class Root {
 public:
  Root() {
    env_.Set("KELVARION_DATA_DIR", (dir_ / "data").string());
    fs::create_directories(paths::AppDataRoot());
    auto pid = process::Launch({"/bin/sleep", {"60"}, process::Environ(), ""});
    if (pid) server_ = *pid;
    auto store = store::Store::Open(paths::AppDataRoot());
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return;
    domain::Instance in;
    in.ID = "i1";
    in.Name = "cache";
    in.Engine = "redis";
    in.Version = "7.2.4";
    in.Port = 6379;
    in.LogDir = logDir().string();
    in.Status = domain::kStatusRunning;
    in.PID = server_;
    EXPECT_TRUE((*store)->SaveInstance(in));
    EXPECT_TRUE((*store)->SetSetting(store::kSettingLogLimitMiB, "1"));
    kelvarion::testing::WriteFile(log(), std::string(3 << 20, 'x'));
  }
  ~Root() { EndServer(); }

  void EndServer() {
    if (server_ <= 0) return;
    ::kill(server_, SIGKILL);
    (void)process::WaitLaunched(server_, 5s);
    server_ = 0;
  }
  [[nodiscard]] fs::path logDir() const { return dir_ / "logs"; }
  [[nodiscard]] fs::path log() const { return logDir() / "redis.log"; }
  [[nodiscard]] uintmax_t logSize() const { return fs::file_size(log()); }

 private:
  TempDir dir_;
  EnvGuard env_;
  int server_ = 0;
};

TEST(LogKeeper, TrimsWhileAServerLivesAndLetsGoWhenNoneDoes) {
  Root root;
  auto keeper = Keeper::Take();
  ASSERT_TRUE(keeper);
  EXPECT_TRUE(Running());
  EXPECT_FALSE(Keeper::Take()) << "a second keeper of the same data root";

  EXPECT_EQ(keeper->Once(), Round::kTrimmed);
  EXPECT_EQ(root.logSize(), 0u);
  EXPECT_LE(fs::file_size(root.logDir() / "redis.log.1"), 1u << 20);

  root.EndServer();  // the store still says "running": the process is what counts
  EXPECT_EQ(keeper->Once(), Round::kDone);
  EXPECT_FALSE(Running());
  EXPECT_TRUE(Keeper::Take()) << "the keeper that ended let go of its place";
}

// Who holds the data root decides the round; the log is touched only when nobody does.
TEST(LogKeeper, AHolderOfTheDataRootDecidesTheRound) {
  const struct {
    const char* role;
    Round want;
  } cases[] = {{"command", Round::kBusy}, {"serve", Round::kOwned}, {"window", Round::kOwned}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    Root root;
    auto keeper = Keeper::Take();
    ASSERT_TRUE(keeper);
    auto held = ipc::TryLockDataRoot(c.role);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(keeper->Once(), c.want);
    EXPECT_EQ(root.logSize(), 3u << 20);
    EXPECT_TRUE(Running());
  }
}

// A data root removed (a test's folder, a user's `rm -rf`) is not made again by the keeper.
TEST(LogKeeper, ARemovedDataRootIsNotBroughtBack) {
  Root root;
  auto keeper = Keeper::Take();
  ASSERT_TRUE(keeper);
  fs::remove_all(paths::AppDataRoot());
  EXPECT_EQ(keeper->Once(), Round::kDone);
  EXPECT_FALSE(fs::exists(paths::AppDataRoot()));
  EXPECT_FALSE(Keeper::Take());
}

}  // namespace
}  // namespace kelvarion::logkeeper
