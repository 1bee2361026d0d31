// Where the manager's versions come from (manifest and installed engines), engines it
// cannot offer and why, and the manifest refresh that is retried until it works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manager/fake_test_support.h"
#include "manager/manager.h"
#include "manifest/parsed_test_support.h"

namespace kelvarion::manager {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using namespace std::chrono_literals;

// MySQL listed for other systems only, Redis 9.9 for this one.
constexpr const char* kFetched = R"({"engines": {
  "mysql": {"versions": [{"version": "8.4.2", "platforms": {"windows-amd64": {}}}]},
  "redis": {"versions": [{"version": "9.9", "platforms": {"linux-amd64": {}, "linux-arm64": {}}}]}}})";

// Waits up to 10 s for `done`.
template <typename F>
bool eventually(F done) {
  // 2000 tries of 5 ms give about 10 s; the last done() also counts a condition that turned true
  // during the last sleep.
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(EngineSources, InstalledVersionsComeFirstAndBuildsForOtherSystemsAreNone) {
  Fixture f;
  Deps deps = f.MakeDeps();
  // The fetch ignores the address and always answers with kFetched, so the refresh works on its
  // first try.
  deps.fetchManifest = [](const std::string&) -> base::Result<manifest::ManifestPtr> {
    return kelvarion::testing::ParsedManifest(kFetched);
  };
  // Redis 9.9 is both installed and in the manifest; MariaDB is only installed.
  deps.discover = [] {
    return std::vector<engines::Installation>{
        {"redis", "9.9", "system-9.9", "/usr/bin", "/usr/bin"},
        {"mariadb", "10.11.19", "system-10.11.19", "/usr/sbin", "/usr/sbin"},
    };
  };
  auto made = Manager::New(f.sink, deps);
  ASSERT_TRUE(made);
  Manager& m = **made;
  // The refresh and the look for installed engines run in the background, so the versions are read
  // only after both events.
  ASSERT_TRUE(f.sink->WaitFor("manifest:refreshed"));
  ASSERT_TRUE(f.sink->WaitFor("engines:discovered"));

  // The same version from both sources appears once each, the installed one first.
  EXPECT_THAT(m.AvailableVersions("redis").value(), ElementsAre("system-9.9", "9.9"));
  // No MariaDB entry is in kFetched, so the installed version alone is offered.
  EXPECT_THAT(m.AvailableVersions("mariadb").value(), ElementsAre("system-10.11.19"));
  // kFetched's only MySQL build is for windows-amd64, so nothing is offered here.
  EXPECT_THAT(m.AvailableVersions("mysql").value(), ElementsAre());
  EXPECT_EQ(m.SuggestName("mariadb", "system-10.11.19"), "MariaDB 10.11.19");

  // Every engine has an entry, and an empty reason marks one as available. PostgreSQL is neither
  // in kFetched nor installed.
  const std::map<std::string, std::string> want = {
      {"postgresql",
       "No PostgreSQL build for this system: install PostgreSQL server with your package manager, "
       "or set a mirror"},
      {"mysql",
       "No MySQL build for this system: install MySQL server with your package manager, or set a "
       "mirror"},
      {"mariadb", ""},
      {"redis", ""}};
  EXPECT_EQ(m.EngineAvailability(), want);

  // An empty version, "latest" and a version listed only for another platform are all refused with
  // the same message.
  for (const char* version : {"", "latest", "8.4.2"}) {
    auto refused = m.CreateInstance({"", "mysql", version, 0});
    ASSERT_FALSE(refused) << version;
    EXPECT_EQ(refused.error().message(),
              "no mysql version available for " + std::string(manifest::PlatformKey()));
  }
  EXPECT_TRUE(m.ListInstances()->empty())
      << "nothing is stored, least of all the version \"latest\"";

  // "latest" resolves to the one installed MariaDB version.
  auto created = m.CreateInstance({"", "mariadb", "latest", 0});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Version, "system-10.11.19");
  // Stored so that the Fixture's destructor waits for the creation job before the data root goes.
  f.m = *made;
  f.WaitSettled(created->ID);
  EXPECT_EQ(f.downloads, 0) << "an installed engine is never downloaded";
}

// A manifest of 300,000 versions (a mirror's mistake, or a hostile address) is
// answered in one pass over it: the platform filter once per version, not a search each.
TEST(EngineSources, AManifestOfManyVersionsIsFilteredInOnePass) {
  // Even i is a build for this platform and odd i is for windows-amd64, so 150000 versions
  // qualify, written from 1.300000 down to 1.1.
  constexpr int kVersions = 300000;
  std::string doc = R"({"engines": {"redis": {"versions": [)";
  for (int i = kVersions; i > 0; --i) {
    doc += fmt::format(R"({{"version": "1.{}", "platforms": {{"{}": {{}}}}}},)", i,
                       i % 2 == 0 ? manifest::PlatformKey() : "windows-amd64");
  }
  // Turns the comma after the last entry into the array's closing bracket.
  doc.back() = ']';
  doc += "}}}";
  Fixture f;
  Deps deps = f.MakeDeps();
  // Parsed once; the lambda copies the pointer, so every fetch returns the same manifest without
  // parsing it again.
  const manifest::ManifestPtr held = kelvarion::testing::ParsedManifest(doc.c_str());
  deps.fetchManifest = [held](const std::string&) -> base::Result<manifest::ManifestPtr> {
    return held;
  };
  auto made = Manager::New(f.sink, deps);
  ASSERT_TRUE(made);
  ASSERT_TRUE(f.sink->WaitFor("manifest:refreshed"));
  const std::vector<std::string> offered = (*made)->AvailableVersions("redis").value();
  ASSERT_EQ(offered.size(), size_t{kVersions / 2}) << "only this platform's builds";
  // The kept builds run from i = 300000 down to i = 2, in the manifest's order.
  EXPECT_EQ(offered.front(), "1.300000");
  EXPECT_EQ(offered.back(), "1.2");
}

TEST(EngineSources, AsRootOnlyRedisIsOffered) {
  Fixture f;
  Deps deps = f.MakeDeps();
  deps.runsAsRoot = true;
  auto made = Manager::New(f.sink, deps);
  ASSERT_TRUE(made);
  f.m = *made;
  Manager& m = **made;
  // Each of the three engines is refused as root with its own reason; Redis is not.
  const struct {
    const char* engine;
    const char* reason;
  } cases[] = {
      {"postgresql",
       "PostgreSQL does not run as root: start Kelvarion as an ordinary user, or give its servers "
       "one with --as USER (or KELVARION_RUN_AS)"},
      {"mariadb",
       "MariaDB does not run as root: start Kelvarion as an ordinary user, or give its servers one "
       "with --as USER (or KELVARION_RUN_AS)"},
      {"mysql",
       "MySQL does not run as root: start Kelvarion as an ordinary user, or give its servers one "
       "with --as USER (or KELVARION_RUN_AS)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.UnavailableReason(c.engine), c.reason);
    // Creation fails with the same text that UnavailableReason gives.
    auto refused = m.CreateInstance({"", c.engine, "", 0});
    ASSERT_FALSE(refused) << c.engine;
    EXPECT_EQ(refused.error().message(), c.reason);
  }
  EXPECT_EQ(m.UnavailableReason("redis"), "");
  EXPECT_TRUE(m.ListInstances()->empty());
  EXPECT_TRUE(m.CreateInstance({"", "redis", "", 0}));
}

TEST(EngineSources, AFailedRefreshIsRetriedUntilItWorks) {
  Fixture f;
  Deps deps = f.MakeDeps();
  // Atomic because the fetch runs on the manager's background thread while the test reads the
  // count.
  std::atomic<int> attempts{0};
  deps.fetchManifest = [&](const std::string&) -> base::Result<manifest::ManifestPtr> {
    // Attempts 1 and 2 fail and attempt 3 works.
    if (++attempts < 3) return base::Fail("manifest fetch: request failed: offline");
    return kelvarion::testing::ParsedManifest(kFetched);
  };
  // A 40 ms retry interval lets the third attempt come well within WaitFor's 10 s.
  deps.manifestRetry = 40ms;
  auto made = Manager::New(f.sink, deps);
  ASSERT_TRUE(made);
  f.m = *made;
  // Until the refresh works, the versions come from the built-in manifest.
  EXPECT_NE((*made)->AvailableVersions("redis")->front(), "9.9")
      << "the built-in copy until a refresh works";
  ASSERT_TRUE(f.sink->WaitFor("manifest:refreshed"));
  EXPECT_THAT((*made)->AvailableVersions("redis").value(), ElementsAre("9.9"));
  // 200 ms is five retry intervals: long enough for an unwanted retry to show in the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(attempts, 3) << "no retry once a refresh worked";
  EXPECT_EQ(f.countOf("manifest:refreshed"), 1u);
}

TEST(EngineSources, RefreshRetriesAFailedManifestAndLooksForEnginesAgain) {
  Fixture f;
  Deps deps = f.MakeDeps();
  // Flipping online turns the fetch from failing to working without replacing it.
  std::atomic<bool> online{false};
  std::atomic<int> attempts{0}, looks{0};
  deps.fetchManifest = [&](const std::string&) -> base::Result<manifest::ManifestPtr> {
    ++attempts;
    if (!online) return base::Fail("manifest fetch: request failed: offline");
    return kelvarion::testing::ParsedManifest(kFetched);
  };
  deps.discover = [&] {
    ++looks;
    return std::vector<engines::Installation>{};
  };
  auto made = Manager::New(f.sink, deps);
  ASSERT_TRUE(made);
  f.m = *made;
  Manager& m = **made;
  // Waits for the first fetch, which fails, and for the first look for installed engines.
  ASSERT_TRUE(eventually([&] { return attempts == 1 && looks == 1; }));

  online = true;
  // RefreshEngines fetches the failed manifest again and looks for installed engines again.
  m.RefreshEngines();
  ASSERT_TRUE(f.sink->WaitFor("manifest:refreshed"));
  ASSERT_TRUE(f.sink->WaitFor("engines:discovered", 2));
  EXPECT_THAT(m.AvailableVersions("redis").value(), ElementsAre("9.9"));
  // The refresh caused exactly one more fetch.
  EXPECT_EQ(attempts, 2);

  // A refresh that worked is not repeated; the look for installed engines is.
  m.RefreshEngines();
  ASSERT_TRUE(f.sink->WaitFor("engines:discovered", 3));
  // The fetch count stays at 2 while a third look took place.
  EXPECT_EQ(attempts, 2);
}

TEST(EngineSources, TheManifestAddressSetting) {
  Fixture f;
  Deps deps = f.MakeDeps();
  // Shared with the manager's background refreshes, which may outlive this scope.
  struct Asked {
    std::mutex mu;
    std::vector<std::string> urls;
  };
  auto asked = std::make_shared<Asked>();
  deps.fetchManifest = [asked](const std::string& url) -> base::Result<manifest::ManifestPtr> {
    std::lock_guard lock(asked->mu);
    asked->urls.push_back(url);
    return kelvarion::testing::ParsedManifest(kFetched);
  };
  auto made = Manager::New(f.sink, deps);
  ASSERT_TRUE(made);
  f.m = *made;
  Manager& m = **made;
  ASSERT_TRUE(f.sink->WaitFor("manifest:refreshed"));
  // "" means no address is set, and the first fetch was passed "".
  EXPECT_EQ(m.GetManifestURL(), "");

  // Surrounding spaces are trimmed, and the new address causes a second refresh.
  ASSERT_TRUE(m.SetManifestURL("  https://mirror.example.test/manifest.json "));
  EXPECT_EQ(m.GetManifestURL(), "https://mirror.example.test/manifest.json");
  ASSERT_TRUE(f.sink->WaitFor("manifest:refreshed", 2));
  {
    // The lock is held because a background fetch may append while the list is read.
    std::lock_guard lock(asked->mu);
    EXPECT_THAT(asked->urls, ElementsAre("", "https://mirror.example.test/manifest.json"));
  }
  // A refused scheme leaves the stored address as it was.
  auto refused = m.SetManifestURL("ftp://mirror/manifest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the manifest address must start with https://, http:// or file://");
  EXPECT_EQ(m.GetManifestURL(), "https://mirror.example.test/manifest.json");
  // Clearing the address is accepted and causes a third refresh.
  ASSERT_TRUE(m.SetManifestURL(""));
  EXPECT_EQ(m.GetManifestURL(), "");
  ASSERT_TRUE(f.sink->WaitFor("manifest:refreshed", 3));
}

}  // namespace
}  // namespace kelvarion::manager
