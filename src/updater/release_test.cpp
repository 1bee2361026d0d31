/*
 * Tests the pure parts of the update check. CheckManifestUpdate is checked for its update and
 * mandatory rules, and for how it picks the release address, digest and name. Also covered are the
 * JSON form of ReleaseInfo and UpdateProgress, the rules that recognise an installer address and
 * name its file, and digest checking of a file on disk. Each test builds its input in memory or in
 * a temporary folder, calls one function and compares the result field by field. The table-driven
 * tests print the failing case's inputs with the assertion.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/test_support.h"
#include "updater/internal.h"
#include "updater/updater.h"
#include "version/addresses.h"

namespace kelvarion::updater {
namespace {

using ::testing::HasSubstr;

// Wraps an application block in an otherwise default manifest, because CheckManifestUpdate takes a
// ManifestPtr and reads only its App block in these tests.
manifest::ManifestPtr appManifest(const manifest::AppUpdateInfo& app) {
  auto m = std::make_shared<manifest::Manifest>();
  m->App = app;
  return m;
}

// The release page is set and not blank, so a case without an installer entry for this platform
// gets this page and not version::kReleasePage.
manifest::AppUpdateInfo offering(const std::string& version) {
  manifest::AppUpdateInfo app;
  app.Version = version;
  app.URL = "https://example.test/releases";
  return app;
}

// Mandatory needs an update, and then either the flag or a running version below MinVersion. For
// example, 1.0.0 with min 1.0.5 is mandatory, while 1.0.0 with min 1.0.0 is not, since equal is
// not below.
TEST(CheckManifestUpdate, UpdateAndMandatoryRules) {
  const struct {
    const char* current;
    const char* latest;
    bool mandatoryFlag;
    const char* minVersion;
    bool wantUpdate;
    bool wantMandatory;
  } cases[] = {
      {"0.2.1-beta", "0.2.1", false, "", true, false},  // a release outranks its beta
      {"0.2.1-beta", "0.2.1-beta", true, "", false, false},
      {"0.2.1-beta", " v0.2.2 ", false, "", true, false},
      {"1.0.0", "1.1.0", true, "", true, true},
      {"1.0.0", "1.1.0", false, "1.0.5", true, true},  // running below the minimum
      {"1.0.0", "1.1.0", false, " v1.0.5 ", true, true},
      {"1.0.0", "1.1.0", false, "1.0.0", true, false},  // at the minimum
      {"1.0.0", "1.1.0", false, "0.9", true, false},
      {"1.0.0", "1.0.0", true, "2.0.0", false, false},  // never mandatory without an update
      {"2.0.0", "1.0.0", true, "3.0.0", false, false},
  };
  // Each case builds a fresh block, so no Mandatory or MinVersion value leaks from one case into
  // the next.
  for (const auto& c : cases) {
    auto app = offering(c.latest);
    app.Mandatory = c.mandatoryFlag;
    app.MinVersion = c.minVersion;
    const ReleaseInfoPtr info = CheckManifestUpdate(appManifest(app), c.current);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->HasUpdate, c.wantUpdate) << c.current << " -> " << c.latest;
    EXPECT_EQ(info->Mandatory, c.wantMandatory)
        << c.current << " -> " << c.latest << " min " << c.minVersion;
    // LatestVersion is cleaned, so " v0.2.2 " becomes "0.2.2". MinVersion is only trimmed, so "
    // v1.0.5 " is stored as "v1.0.5", yet it still ranks above 1.0.0 because CompareSemVer drops
    // the "v".
    EXPECT_EQ(info->LatestVersion, cleanVersion(c.latest));
    EXPECT_EQ(info->MinVersion, base::TrimSpace(c.minVersion));
  }
}

// Three ways of having no offer: a null pointer, a manifest whose App block is default, and a
// blank version. In every case the answer echoes the cleaned current version as the latest and
// gives the default release page, even though the blank offer carries its own page.
TEST(CheckManifestUpdate, WithoutAnOfferTheAnswerHasNoUpdate) {
  manifest::ManifestPtr none;
  auto noApp = std::make_shared<manifest::Manifest>();
  const manifest::ManifestPtr blank = appManifest(offering("  "));
  for (const auto& m : {none, manifest::ManifestPtr(noApp), blank}) {
    const ReleaseInfoPtr info = CheckManifestUpdate(m, " v0.2.1-beta ");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->HasUpdate);
    EXPECT_FALSE(info->Mandatory);
    EXPECT_EQ(info->CurrentVersion, "0.2.1-beta");
    EXPECT_EQ(info->LatestVersion, "0.2.1-beta");
    EXPECT_EQ(info->ReleaseURL, version::kReleasePage);
  }
}

// The address is taken first from this platform's entry, then from the block's release page, then
// from version::kReleasePage. A digest is taken only together with a usable entry address.
TEST(CheckManifestUpdate, ReleaseAddressDigestAndName) {
  auto app = offering("1.2.0");
  app.Name = "  ";
  app.Notes = " notes kept as written ";
  app.PublishedAt = "2026-01-02T03:04:05Z";
  app.Platforms["darwin-arm64"] = {"https://example.test/k.dmg", "abc"};

  // No entry for this platform: the release page, no digest.
  ReleaseInfoPtr info = CheckManifestUpdate(appManifest(app), "1.0.0");
  EXPECT_EQ(info->ReleaseURL, "https://example.test/releases");
  EXPECT_EQ(info->SHA256, "");
  // A blank name becomes the product name followed by the offered version. Notes are kept
  // untrimmed.
  EXPECT_EQ(info->ReleaseName, "Kelvarion 1.2.0");
  EXPECT_EQ(info->ReleaseNotes, " notes kept as written ");
  EXPECT_EQ(info->PublishedAt, "2026-01-02T03:04:05Z");
  // An empty digest leaves the "sha256" key out of the JSON entirely rather than writing it as "".
  EXPECT_FALSE(ToJson(*info).contains("sha256"));

  // A blank entry address does not count; a blank release page gives the default page.
  app.URL = " ";
  // The entry's address is blank, so its digest "def" is dropped with it. The blank release page
  // then falls back to the default page.
  app.Platforms[manifest::PlatformKey()] = {"  ", "def"};
  info = CheckManifestUpdate(appManifest(app), "1.0.0");
  EXPECT_EQ(info->ReleaseURL, version::kReleasePage);
  EXPECT_EQ(info->SHA256, "");

  app.Name = " Kelvarion Spring ";
  // The digest is trimmed of blanks and the newline but keeps its case, so "  ABCDEF \n" gives
  // "ABCDEF".
  app.Platforms[manifest::PlatformKey()] = {"https://example.test/k-1.2.0.AppImage", "  ABCDEF \n"};
  info = CheckManifestUpdate(appManifest(app), "1.0.0");
  EXPECT_EQ(info->ReleaseURL, "https://example.test/k-1.2.0.AppImage");
  EXPECT_EQ(info->SHA256, "ABCDEF");
  EXPECT_EQ(info->ReleaseName, "Kelvarion Spring");
}

// The whole dump is compared as a string, so key order matters. ToJson writes min_version between
// latest_version and release_url, and sha256 last, only when they are not empty.
TEST(UpdaterJson, KeysInOrderAndEmptyOptionalsLeftOut) {
  ReleaseInfo info;
  info.HasUpdate = true;
  info.CurrentVersion = "1.0.0";
  info.LatestVersion = "1.1.0";
  info.ReleaseURL = "u";
  EXPECT_EQ(
      ToJson(info).dump(),
      R"({"has_update":true,"mandatory":false,"current_version":"1.0.0","latest_version":"1.1.0",)"
      R"("release_url":"u","release_name":"","release_notes":"","published_at":""})");
  info.MinVersion = "1.0.5";
  info.SHA256 = "ab";
  EXPECT_EQ(
      ToJson(info).dump(),
      R"({"has_update":true,"mandatory":false,"current_version":"1.0.0","latest_version":"1.1.0",)"
      R"("min_version":"1.0.5","release_url":"u","release_name":"","release_notes":"",)"
      R"("published_at":"","sha256":"ab"})");

  // Percent is a double, so it is dumped as 0.0. Empty error, target_file and version keys are
  // left out.
  EXPECT_EQ(ToJson(UpdateProgress{}).dump(),
            R"({"phase":"idle","downloaded":0,"total":0,"percent":0.0})");
  // Aggregate order: Phase, Downloaded, Total, Percent, Error, TargetFile, Version.
  const UpdateProgress p{kPhaseDownloading, 5, 10, 50, "", "/x/k.AppImage", "1.1.0"};
  EXPECT_EQ(ToJson(p).dump(), R"({"phase":"downloading","downloaded":5,"total":10,"percent":50.0,)"
                              R"("target_file":"/x/k.AppImage","version":"1.1.0"})");
  EXPECT_EQ(
      ToJson(UpdateProgress{kPhaseError, 0, 0, 0, "Download failed: x", "", ""}).dump(),
      R"({"phase":"error","downloaded":0,"total":0,"percent":0.0,"error":"Download failed: x"})");
}

// The address must end in a known installer suffix, matched regardless of case. A query or
// fragment after the name defeats the match, and a bare ".gz" is not enough; only ".tar.gz"
// counts.
TEST(InstallerName, DirectDownloadAddresses) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://d.test/k.exe", true},
      {"https://d.test/k.AppImage", true},
      {"https://d.test/k.appimage", true},
      {"https://d.test/k.DEB", true},
      {"https://d.test/k.tar.gz", true},
      {"https://d.test/k.zip", true},
      {"https://d.test/k.dmg", true},
      {"https://d.test/k.pkg", true},
      {"https://d.test/k.gz", false},
      {"https://d.test/k.exe?sig=1", false},
      {"https://d.test/k.exe#top", false},
      {"https://d.test/releases", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDirectDownloadURL(c.url), c.want) << c.url;
}

// A server file name that already holds the version is kept. The version may appear in any case,
// or in Debian's "~" spelling. Any other name gets "kelvarion-<version>-" in front, after
// percent-decoding and taking its last path segment, so "a%2Fb.deb" gives "b.deb". An address
// without a file name gives "kelvarion-<version>-<platform>.AppImage".
TEST(InstallerName, FromAddressVersionAndPlatform) {
  const struct {
    const char* url;
    const char* version;
    const char* want;
  } cases[] = {
      {"https://d.test/releases/setup.exe", "1.0.0", "kelvarion-1.0.0-setup.exe"},
      {"https://d.test/releases/kelvarion-1.0.0-setup.exe", "1.0.0", "kelvarion-1.0.0-setup.exe"},
      {"https://d.test/releases/kelvarion-0.2.1-beta-amd64-installer.exe", "0.2.1-beta",
       "kelvarion-0.2.1-beta-amd64-installer.exe"},
      {"https://d.test/r/Kelvarion-2.0.0-RC.1-x86_64.AppImage", "2.0.0-rc.1",
       "Kelvarion-2.0.0-RC.1-x86_64.AppImage"},  // the version is found ignoring case
      {"https://d.test/r/my%20app.deb", "2.0", "kelvarion-2.0-my app.deb"},
      {"https://d.test/releases/kelvarion_0.2.1~beta_amd64.deb", "0.2.1-beta",
       "kelvarion_0.2.1~beta_amd64.deb"},  // Debian's spelling of the version
      {"https://d.test/releases/kelvarion_0.2.1~beta_amd64.deb", "0.2.2",
       "kelvarion-0.2.2-kelvarion_0.2.1~beta_amd64.deb"},
      {"https://d.test/releases", "1.0.0", "kelvarion-1.0.0-linux-amd64.AppImage"},
      {"https://d.test/", "1.0.0", "kelvarion-1.0.0-linux-amd64.AppImage"},
      {"https://d.test", "1.0.0", "kelvarion-1.0.0-linux-amd64.AppImage"},
      {"file:///srv/mirror/k.AppImage", "3.0", "kelvarion-3.0-k.AppImage"},
      {"https://d.test/a%2Fb.deb", "1.0", "kelvarion-1.0-b.deb"},
      // A version from the manifest never leads out of the updates folder.
      {"https://d.test/setup.exe", "../../../etc/x", "kelvarion-.._.._.._etc_x-setup.exe"},
      {"https://d.test/releases", "1/../..", "kelvarion-1_.._..-linux-amd64.AppImage"},
  };
  // The platform is passed in explicitly, so the fallback names do not depend on the machine
  // running the tests.
  for (const auto& c : cases) {
    EXPECT_EQ(resolveFileName(c.url, c.version, "linux-amd64"), c.want) << c.url;
  }
}

// The expected digest matches regardless of case and surrounding blanks. On a mismatch, the
// message quotes the expected text exactly as given and the actual digest in lower-case hex. An
// empty expectation fails instead of skipping the check.
TEST(InstallerVerification, DigestIgnoresCaseAndBlanks) {
  testing::TempDir dir;
  const std::string file = (dir / "k.AppImage").string();
  testing::WriteFile(file, "hello");
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_TRUE(verifyFileSHA256(file, digest));
  EXPECT_TRUE(verifyFileSHA256(
      file, "  2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824\n"));

  const auto wrong = verifyFileSHA256(file, " 00ff ");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "checksum mismatch: expected  00ff , got " + digest);
  const auto none = verifyFileSHA256(file, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "checksum mismatch: expected , got " + digest);

  const auto missing = verifyFileSHA256((dir / "gone").string(), digest);
  ASSERT_FALSE(missing);
  // A missing file fails with an open error that names the path; it is not reported as a mismatch.
  EXPECT_THAT(missing.error().message(), HasSubstr("open " + (dir / "gone").string()));
}

}  // namespace
}  // namespace kelvarion::updater
