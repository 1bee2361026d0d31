#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "updater/internal.h"
#include "updater/release_server_test_support.h"
#include "updater/updater.h"
#include "version/addresses.h"

namespace kelvarion::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// An address where nothing listens: a server's port, taken and given back.
std::string deadAddress() {
  // Starting and then stopping a server frees a port that nothing listens on, so requests to it
  // get no answer.
  testing::TestHTTPServer s;
  s.Start();
  const std::string url = s.URL("/manifest.json");
  s.Stop();
  return url;
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory is the temp dir, where the on-disk installer is looked for. The override
    // is unset so the addresses each test passes are the ones asked.
    env_.Set("KELVARION_DATA_DIR", dir_.path().string());
    env_.Set("KELVARION_MANIFEST_URL", nullptr);
    // Progress and cache are process-wide, so each test starts idle with an empty cache.
    updateProgressState(nullptr, UpdateProgress{});
    SetCachedReleaseInfo(nullptr);
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST_F(UpdateCheck, SendsProductHeadersAndCachesTheAnswer) {
  testing::TestHTTPServer srv;
  httplib::Headers seen;
  srv.server().Get("/m.json", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    res.set_content(releaseManifest("v1.0.0", "https://d.test/k-1.0.0.AppImage", " AB12 "),
                    "application/json");
  });
  srv.Start();

  // An explicit address is asked alone; the spaces and leading v of the current version are
  // removed before use.
  auto info = CheckForUpdates(" v0.9.0-beta ", srv.URL("/m.json"));
  ASSERT_TRUE(info) << info.error().message();
  const auto header = [&](const char* name) {
    const auto it = seen.find(name);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "Kelvarion/0.9.0-beta");  // the pre-release part is kept
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("X-Kelvarion-Client"), "desktop-app");
  EXPECT_EQ(header("Origin"), version::kWebsiteOrigin);

  EXPECT_TRUE((*info)->HasUpdate);
  EXPECT_EQ((*info)->CurrentVersion, "0.9.0-beta");
  EXPECT_EQ((*info)->LatestVersion, "1.0.0");
  EXPECT_EQ((*info)->ReleaseURL, "https://d.test/k-1.0.0.AppImage");
  EXPECT_EQ((*info)->SHA256, "AB12");
  EXPECT_EQ((*info)->ReleaseName, "Kelvarion 1.0.0");
  // Pointer equality: the cache holds the very object returned.
  EXPECT_EQ(GetCachedReleaseInfo(), *info);
  EXPECT_EQ(GetCurrentProgress().Phase, kPhaseIdle);  // nothing downloaded yet
}

TEST_F(UpdateCheck, NotFoundAnswersWithoutUpdateAndLeavesTheCache) {
  ReleaseServer rel("1.0.0", "k-1.0.0.AppImage", "data");
  auto first = CheckForUpdates("0.9.0", rel.ManifestURL());
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->HasUpdate);

  // The second check gets a 404: it answers with no update built from the current version and
  // keeps the first answer cached.
  rel.SetManifestStatus(404);
  auto second = CheckForUpdates("v0.9.0", rel.ManifestURL());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE((*second)->HasUpdate);
  EXPECT_EQ((*second)->CurrentVersion, "0.9.0");
  EXPECT_EQ((*second)->LatestVersion, "0.9.0");
  EXPECT_EQ((*second)->ReleaseURL, version::kReleasePage);
  EXPECT_EQ(GetCachedReleaseInfo(), *first);
}

TEST_F(UpdateCheck, OtherAnswersAreErrorsAndLeaveTheCache) {
  const struct {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {500, "", "update check received unexpected status code: 500"},
      {204, "", "update check received unexpected status code: 204"},
      {200, "not json", "failed to parse manifest metadata: "},
      {200, "", "failed to parse manifest metadata: "},
  };
  for (const auto& c : cases) {
    testing::TestHTTPServer srv;
    srv.server().Get("/m.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // An empty body sets no content, so the empty 200 case fails in parsing.
      if (*c.body) res.set_content(c.body, "application/json");
    });
    srv.Start();
    auto info = CheckForUpdates("1.0.0", srv.URL("/m.json"));
    ASSERT_FALSE(info) << c.status;
    EXPECT_THAT(info.error().message(), StartsWith(c.want));
    // Cleared in SetUp, the cache stays empty after every failing answer.
    EXPECT_EQ(GetCachedReleaseInfo(), nullptr);
  }
}

TEST_F(UpdateCheck, AddressOrderOverrideAndFallback) {
  ReleaseServer fallback("2.0.0", "k-2.0.0.AppImage", "data");
  testing::TestHTTPServer failing;
  failing.server().Get("/manifest.json",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  failing.Start();
  const std::string dead = deadAddress();
  int asked = 0;  // requests the fallback has had so far

  const auto check = [&](std::string_view explicitAddress, const std::string& primary) {
    return checkForUpdatesWith("1.0.0", explicitAddress, {primary, fallback.ManifestURL()});
  };
  // Returns the requests the fallback got since the previous call, so each step checks only its
  // own.
  const auto fallbackAsked = [&] {
    const int now = fallback.ManifestRequests();
    const int delta = now - asked;
    asked = now;
    return delta;
  };

  // The default address cannot be reached: the fallback answers.
  auto info = check("", dead);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->LatestVersion, "2.0.0");
  EXPECT_EQ(fallbackAsked(), 1);

  // The default address answers, even with an error status: the loop ends there.
  info = check("", failing.URL("/manifest.json"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "update check received unexpected status code: 500");
  EXPECT_EQ(fallbackAsked(), 0);

  // An override is asked alone; set to the default address itself, the fallback follows.
  env_.Set("KELVARION_MANIFEST_URL", dead);
  // The override is the dead address and the default is the failing server. They differ, so no
  // fallback is appended and the error names the override.
  info = check("", failing.URL("/manifest.json"));
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(), StartsWith("unable to reach update server (" + dead + "): "));
  EXPECT_EQ(fallbackAsked(), 0);
  // Now the default is the dead address too, so the override equals it and the fallback is
  // appended.
  info = check("", dead);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(fallbackAsked(), 1);

  // An explicit address comes before the override and has no fallback.
  auto direct = ReleaseServer("3.0.0", "k-3.0.0.AppImage", "data");
  info = check(direct.ManifestURL(), dead);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->LatestVersion, "3.0.0");
  // An explicit dead address fails on its own, with no fallback.
  info = check(dead, dead);
  ASSERT_FALSE(info);
  EXPECT_EQ(fallbackAsked(), 0);

  // Every address failing: the last failure is returned.
  env_.Set("KELVARION_MANIFEST_URL", nullptr);
  // Both addresses are unreachable, so the error is the second one's, the last tried.
  info = checkForUpdatesWith("1.0.0", "", {dead, dead + "?second"});
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(),
              StartsWith("unable to reach update server (" + dead + "?second): "));

  // A malformed address fails when the request is built, before any connection.
  info = check("http://[::1", dead);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(), StartsWith("failed to create update request: "));
}

TEST_F(UpdateCheck, ASilentServerTimesOutAndTheFallbackAnswers) {
  testing::TestHTTPServer silent;
  silent.server().Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    // Sleeps 12 seconds, so the test passes only when kCheckTimeout ends this request sooner and
    // the fallback is asked.
    silent.SlowSleep(std::chrono::seconds(12));
    res.set_content(releaseManifest("9.9.9", "", ""), "application/json");
  });
  silent.Start();
  ReleaseServer fallback("2.0.0", "k-2.0.0.AppImage", "data");

  // The silent server is the default here, so the fallback follows it.
  auto info =
      checkForUpdatesWith("1.0.0", "", {silent.URL("/manifest.json"), fallback.ManifestURL()});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->LatestVersion, "2.0.0");
}

TEST_F(UpdateCheck, ReadsAManifestFromALocalFile) {
  const fs::path file = dir_ / "mirror" / "manifest.json";
  testing::WriteFile(file, releaseManifest("1.5.0", "", ""));
  auto info = CheckForUpdates("1.0.0", "file://" + file.string());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE((*info)->HasUpdate);
  EXPECT_EQ((*info)->ReleaseURL, "https://example.test/releases");

  // A missing file gives no response head, so it fails like an unreachable server.
  auto missing = CheckForUpdates("1.0.0", "file://" + (dir_ / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("unable to reach update server (file://"));
}

TEST_F(UpdateCheck, RecognisesAVerifiedInstallerOnDisk) {
  ReleaseServer rel("1.0.0", "kelvarion-1.0.0-x86_64.AppImage", installerBytes(4096));
  const fs::path target = dir_ / "updates" / "kelvarion-1.0.0-x86_64.AppImage";

  // A file that does not match the digest is removed, not offered.
  testing::WriteFile(target, "tampered");
  // The check finds an update and so looks at the target; the mismatched file is deleted and the
  // state stays idle.
  ASSERT_TRUE(CheckForUpdates("0.9.0", rel.ManifestURL()));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(GetCurrentProgress().Phase, kPhaseIdle);

  // The exact bytes verify: the state becomes ready with full size, path and version, and the
  // installer is never requested.
  testing::WriteFile(target, rel.Installer());
  ASSERT_TRUE(CheckForUpdates("0.9.0", rel.ManifestURL()));
  const UpdateProgress want{kPhaseReady, 4096, 4096, 100, "", target.string(), "1.0.0"};
  EXPECT_EQ(GetCurrentProgress(), want);
  EXPECT_TRUE(rel.Ranges().empty());  // recognised, not downloaded
}

}  // namespace
}  // namespace kelvarion::updater
