// The engine supply on its own: what it offers, where a download goes, and one transfer
// shared by the callers of one version. The download is a stand-in that writes the folder
// (the downloader has its own tests against real servers and archives).
#include "supply/supply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "manifest/parsed_test_support.h"
#include "paths/paths.h"
#include "support/engine_mirror.h"
#include "support/test_support.h"

namespace kelvarion::supply {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A manifest of redis 7.2 (this platform and another), 7.0 (this platform) and 6.0 (another
// platform only).
std::string threeVersions() {
  // Doubled braces are literal braces for fmt, and {0} is filled with PlatformKey, so "this
  // platform" is whichever one the test runs on.
  return fmt::format(R"({{"engines": {{"redis": {{"versions": [
      {{"version": "7.2", "platforms": {{"{0}": {{"url": "file:///a", "sha256": "x"}},
                                        "windows-amd64": {{}}}}}},
      {{"version": "7.0", "platforms": {{"{0}": {{"url": "file:///b", "sha256": "y"}}}}}},
      {{"version": "6.0", "platforms": {{"windows-amd64": {{}}}}}}]}}}}}})",
                     manifest::PlatformKey());
}

// Collects event names under a mutex, since the supply emits from its background threads while the
// test reads.
struct Events {
  std::mutex mu;
  std::vector<std::string> names;
  Emit emit() {
    return [this](const std::string& name, domain::Json) {
      std::lock_guard lock(mu);
      names.push_back(name);
    };
  }
  // Polls up to 400 times, 5 ms apart, so it waits about two seconds before reporting that the
  // event never came.
  bool Has(const std::string& name) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (std::find(names.begin(), names.end(), name) != names.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(Supply, OffersInstalledEnginesFirstThenThisPlatformsBuilds) {
  testing::EngineSandbox box;
  Events events;
  const manifest::ManifestPtr held = kelvarion::testing::ParsedManifest(threeVersions());
  Sources sources;
  sources.fetchManifest = [held](const std::string&) -> base::Result<manifest::ManifestPtr> {
    return held;
  };
  sources.discover = [] {
    return std::vector<engines::Installation>{
        {domain::kRedis, "7.0.15", "system-7.0.15", "/usr/bin", "/usr"},
        {domain::kPostgreSQL, "15.18", "system-15.18", "/usr/lib/postgresql/15/bin", "/usr"}};
  };
  auto supply = Supply::New(sources, events.emit(), [] { return std::string(); });
  supply->Begin();
  // The fetch runs on a thread of Begin's, so Offered could still see the built-in manifest
  // without this wait; the discovery needs no wait, because Installed waits for the first one
  // itself.
  ASSERT_TRUE(events.Has("manifest:refreshed"));
  // The installed id comes first, then 7.2 and 7.0 in manifest order; 6.0 is left out because it
  // has a build only for another platform.
  EXPECT_THAT(supply->Offered(domain::kRedis), ElementsAre("system-7.0.15", "7.2", "7.0"));
  // The manifest lists no PostgreSQL builds, so the discovered installation is all that is
  // offered.
  EXPECT_THAT(supply->Offered(domain::kPostgreSQL), ElementsAre("system-15.18"));
  EXPECT_TRUE(events.Has("engines:discovered"));
}

TEST(Supply, CallersOfOneVersionShareOneDownloadIntoItsFolder) {
  testing::EngineSandbox box;
  Events events;
  std::atomic<int> transfers{0};
  // Holds every transfer back until all three callers have had time to join the one job.
  std::latch release(1);
  Sources sources;
  const manifest::ManifestPtr held = kelvarion::testing::ParsedManifest(threeVersions());
  sources.fetchManifest = [held](const std::string&) -> base::Result<manifest::ManifestPtr> {
    return held;
  };
  std::string wrote;
  // Writes bin/redis-server under the given folder, so BinFolder finds the version afterwards.
  sources.download = [&](const manifest::PlatformEntry& entry, const std::string& dest,
                         const ProgressFunc& progress, std::stop_token) -> base::Status {
    ++transfers;
    release.wait();
    wrote = dest;
    // One progress report is enough to make the supply emit "download:progress".
    progress({});
    testing::WriteFile(fs::path(dest) / "bin" / "redis-server", entry.URL);
    return base::Ok();
  };
  auto supply = Supply::New(sources, events.emit(), [] { return std::string(); });
  supply->Begin();
  ASSERT_TRUE(events.Has("manifest:refreshed"));
  // The version must be absent first, or the download would prove nothing.
  ASSERT_FALSE(supply->BinFolder(domain::kRedis, "7.2"));

  std::vector<base::Status> results(3, base::Ok());
  std::vector<std::thread> callers;
  for (auto& result : results) {
    callers.emplace_back(
        [&] { result = supply->Download(domain::kRedis, "7.2", [] { return false; }); });
  }
  // Gives the three callers time to enter Download and count themselves as waiters before the
  // transfer may end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.count_down();
  for (auto& t : callers) t.join();
  for (const auto& result : results) EXPECT_TRUE(result) << result.error().message();
  // One transfer for three callers shows that they shared one job.
  EXPECT_EQ(transfers, 1);
  EXPECT_EQ(wrote, paths::EnginePath(domain::kRedis, "7.2"));
  EXPECT_EQ(wrote, engines::DownloadFolder(domain::kRedis, "7.2").value());
  EXPECT_EQ(supply->BinFolder(domain::kRedis, "7.2").value_or(""), wrote + "/bin");
  EXPECT_TRUE(events.Has("download:progress"));
}

// Each discovery replaces what the holder the adapters were handed knows; before any, and
// without a discovery at all, no installation is known, whatever this machine has.
TEST(Supply, EachDiscoveryFillsTheInstallationsHandedToTheAdapters) {
  testing::EngineSandbox box;
  testing::TempDir sys;
  fs::create_directories(sys / "usr/bin");
  const engines::Installation redis{domain::kRedis, "7.0.15", "system-7.0.15",
                                    (sys / "usr/bin").string(), (sys / "usr").string()};
  std::atomic<int> discoveries{0};
  Sources sources;
  // Only the first discovery finds redis; every later one finds nothing, so the test can see a
  // discovery empty the list.
  sources.discover = [&] {
    return ++discoveries == 1 ? std::vector<engines::Installation>{redis}
                              : std::vector<engines::Installation>{};
  };
  // The test keeps this holder, standing where the adapters would, and checks that every discovery
  // writes into it.
  sources.installations = std::make_shared<engines::Installations>();
  std::mutex mu;
  std::condition_variable cv;
  int discovered = 0;
  auto supply = Supply::New(
      sources,
      [&](const std::string& name, domain::Json) {
        std::lock_guard lock(mu);
        // Counts only discovery events, and wakes the wait below on each event.
        discovered += name == "engines:discovered" ? 1 : 0;
        cv.notify_all();
      },
      [] { return std::string(); });
  // Known hands out the very holder from Sources, not a copy.
  EXPECT_EQ(supply->Known(), sources.installations);
  EXPECT_FALSE(supply->BinFolder(domain::kRedis, "system-7.0.15")) << "nothing discovered yet";

  supply->Begin();
  // Offered waits for the first discovery, so the checks after it see that discovery's results.
  EXPECT_THAT(supply->Offered(domain::kRedis), ::testing::Contains("system-7.0.15"));
  EXPECT_EQ(sources.installations->List().size(), 1u);
  EXPECT_EQ(supply->BinFolder(domain::kRedis, "system-7.0.15").value_or(""), redis.BinDir);
  EXPECT_EQ(supply->EngineFolder(domain::kRedis, "system-7.0.15"), redis.Folder);

  // With no fetchManifest set, Refresh runs only a second discovery.
  supply->Refresh();
  {
    std::unique_lock lock(mu);
    // The second "engines:discovered" comes after the empty list has replaced the old one, so the
    // checks below may follow it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return discovered == 2; }));
  }
  EXPECT_TRUE(sources.installations->List().empty());
  EXPECT_FALSE(supply->BinFolder(domain::kRedis, "system-7.0.15"));

  // Empty Sources mean there is no discovery at all: Begin starts nothing, and Installed returns
  // at once instead of waiting for a first discovery that never comes.
  auto without = Supply::New(
      {}, [](const std::string&, domain::Json) {}, [] { return ""; });
  without->Begin();
  EXPECT_TRUE(without->Known()->List().empty());
  EXPECT_TRUE(without->Installed(domain::kRedis).empty());
}

// The folder is checked before any transfer: a version text that is no folder name, or a
// link in the engines root that leads elsewhere, downloads nothing.
TEST(Supply, AFolderOutsideTheEnginesRootIsRefusedBeforeAnyTransfer) {
  testing::EngineSandbox box;
  testing::TempDir elsewhere;
  fs::create_directories(box.EnginesRoot());
  // A link named like the version's folder, leading outside the engines root.
  fs::create_symlink(elsewhere.path(), box.EnginesRoot() / "redis-7.0");
  int transfers = 0;
  Sources sources;
  sources.download = [&](const manifest::PlatformEntry&, const std::string&, const ProgressFunc&,
                         std::stop_token) -> base::Status {
    ++transfers;
    return base::Ok();
  };
  Events events;
  // No Begin and no fetch: DownloadFolder is checked before the manifest, so these calls fail on
  // the folder alone.
  auto supply = Supply::New(sources, events.emit(), [] { return std::string(); });
  const struct {
    const char* version;
    const char* starts;
  } cases[] = {
      {"../../x", "invalid version \"../../x\""},
      {"7.0", "path "},
  };
  for (const auto& c : cases) {
    auto got = supply->Download(domain::kRedis, c.version, [] { return false; });
    ASSERT_FALSE(got) << c.version;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.starts)) << c.version;
  }
  EXPECT_EQ(transfers, 0);
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace kelvarion::supply
