/*
 * Drives DownloadUpdate end to end against a ReleaseServer whose manifest is published through the
 * manifest override, so each download starts with a real update check. The fixture records each
 * state the callback receives, under a mutex. The tests compare those states, the Range headers
 * the server recorded and the files left in the updates directory. Cases cover a clean download's
 * ordered states, and resume, restart and re-request of a partial file after 206, 200 and 416
 * answers. Others cover status and digest failures, installers already on disk, non-direct
 * addresses, nothing newer, an interrupted transfer resumed later and two concurrent calls sharing
 * one download.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "support/test_support.h"
#include "updater/internal.h"
#include "updater/release_server_test_support.h"
#include "updater/updater.h"
#include "version/version.h"

namespace kelvarion::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The installer's file name, used both for the served file and for the local target under the data
// directory's updates folder.
constexpr const char* kName = "kelvarion-1.0.0-x86_64.AppImage";

std::string upper(std::string s) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The shape of every error state: only Phase and Error set, the rest default, as errorState in
// download.cpp builds it.
UpdateProgress errorOnly(std::string message) {
  UpdateProgress p;
  p.Phase = kPhaseError;
  p.Error = std::move(message);
  return p;
}

class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELVARION_DATA_DIR", dir_.path().string());
    env_.Set("KELVARION_MANIFEST_URL", nullptr);
    updateProgressState(nullptr, UpdateProgress{});
    SetCachedReleaseInfo(nullptr);
  }

  // The override differs from the default manifest address, so the check inside DownloadUpdate
  // asks only this server.
  void Publish(ReleaseServer& rel) { env_.Set("KELVARION_MANIFEST_URL", rel.ManifestURL()); }
  std::string Target() const { return (dir_ / "updates" / kName).string(); }
  // InstallerDownload writes to the target plus ".download" and renames it only after it verifies.
  std::string Partial() const { return Target() + ".download"; }

  // Runs one download and keeps every state its callback saw.
  base::Result<UpdateProgress> Download(const std::string& current = "0.9.0") {
    states_.clear();
    return DownloadUpdate(current, [this](const UpdateProgress& p) {
      // The lock guards states_ against the reads in States.
      std::lock_guard lock(mu_);
      states_.push_back(p);
    });
  }
  std::vector<UpdateProgress> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // An absent file reads as "<missing>", which equals no installer content.
  std::string FileText(const std::string& path) {
    return base::ReadFile(path).value_or("<missing>");
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  std::mutex mu_;
  std::vector<UpdateProgress> states_;
};

TEST_F(UpdateDownload, ReportsEveryStateInOrderAndPutsTheVerifiedFileInPlace) {
  // 4 << 20 is 4,194,304 bytes, enough for many progress reports.
  const int64_t size = 4 << 20;
  ReleaseServer rel("1.0.0", kName, installerBytes(size));
  // The published digest is upper case with blanks around it; it still verifies.
  rel.SetManifest(
      releaseManifest("1.0.0", rel.InstallerURL(),
                      " " + upper(kelvarion::testing::SHA256Hex(rel.Installer())) + "\n"));
  Publish(rel);

  auto got = Download();
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<UpdateProgress> states = States();
  // At least the starting state, one progress report, verifying and ready.
  ASSERT_GE(states.size(), 4u);

  // The first state comes before any transfer, with zero counts.
  EXPECT_EQ(states.front(), (UpdateProgress{kPhaseDownloading, 0, 0, 0, "", Target(), "1.0.0"}));
  const UpdateProgress ready{kPhaseReady, size, size, 100, "", Target(), "1.0.0"};
  EXPECT_EQ(states.back(), ready);
  // Verifying shows the full size at 100 percent and comes just before ready.
  EXPECT_EQ(states[states.size() - 2],
            (UpdateProgress{kPhaseVerifying, size, size, 100, "", Target(), "1.0.0"}));
  EXPECT_EQ(states[states.size() - 3],
            (UpdateProgress{kPhaseDownloading, size, size, 100, "", Target(), "1.0.0"}));
  int64_t last = 0;
  // From the second state to the last downloading report, counts never go back and the percent is
  // done over total times 100; 1,048,576 of 4,194,304 bytes gives 25.
  for (size_t i = 1; i + 2 < states.size(); ++i) {
    const UpdateProgress& p = states[i];
    EXPECT_EQ(p.Phase, kPhaseDownloading);
    EXPECT_EQ(p.Total, size);
    EXPECT_GE(p.Downloaded, last);
    EXPECT_DOUBLE_EQ(p.Percent,
                     static_cast<double>(p.Downloaded) / static_cast<double>(size) * 100);
    last = p.Downloaded;
  }
  // Reports are spaced out, not one per piece received (the body arrives in hundreds).
  EXPECT_LT(states.size(), 64u);

  EXPECT_EQ(*got, ready);
  EXPECT_EQ(GetCurrentProgress(), ready);
  EXPECT_EQ(FileText(Target()), rel.Installer());
  EXPECT_FALSE(fs::exists(Partial()));
  // One request for the whole file, sent with no Range header.
  EXPECT_THAT(rel.Ranges(), ElementsAre(""));
  EXPECT_THAT(rel.Agents(), ElementsAre(version::UserAgent()));
}

TEST_F(UpdateDownload, APartialFileIsResumedOrRestartedAsTheServerAnswers) {
  const std::string installer = installerBytes(200000);
  const struct {
    const char* name;
    bool partialIsPrefix;  // else garbage, which only a restart can repair
    std::function<void(ReleaseServer&, const httplib::Request&, httplib::Response&)> handler;
    std::vector<std::string> wantRanges;
  } cases[] = {
      {"206 appends", true, nullptr, {"bytes=1000-"}},
      {"200 restarts",
       false,
       [](ReleaseServer& rel, const httplib::Request& req, httplib::Response& res) {
         // The whole file, range or not. The server library would cut the body by the
         // request's range even for a 200, so the parsed range is dropped first.
         const_cast<httplib::Request&>(req).ranges.clear();
         res.set_content(rel.Installer(), "application/octet-stream");
       },
       {"bytes=1000-"}},
      {"416 deletes and asks again without a range",
       false,
       [](ReleaseServer& rel, const httplib::Request& req, httplib::Response& res) {
         // Refuses any ranged request, so the first fetch gets 416; the retry, sent without a
         // range after the partial file was deleted, gets the whole file.
         if (req.has_header("Range")) {
           res.status = 416;
           return;
         }
         res.set_content(rel.Installer(), "application/octet-stream");
       },
       {"bytes=1000-", ""}},
  };
  // Each case starts from an empty updates directory and a 1,000-byte partial file: a true prefix
  // for the 206 case, garbage for the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "updates");
    ReleaseServer rel("1.0.0", kName, installer);
    if (c.handler) {
      rel.SetInstallerHandler(
          [&](const httplib::Request& req, httplib::Response& res) { c.handler(rel, req, res); });
    }
    Publish(rel);
    testing::WriteFile(Partial(),
                       c.partialIsPrefix ? installer.substr(0, 1000) : std::string(1000, 'x'));

    auto got = Download();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Phase, kPhaseReady);
    EXPECT_EQ(FileText(Target()), installer);
    EXPECT_FALSE(fs::exists(Partial()));
    EXPECT_THAT(rel.Ranges(), ElementsAreArray(c.wantRanges));

    const std::vector<UpdateProgress> states = States();
    ASSERT_GE(states.size(), 4u);
    for (size_t i = 1; i + 2 < states.size(); ++i) {
      EXPECT_EQ(states[i].Total, 200000);  // for a 206: the announced rest + the offset
      // A resumed download's first visible report already counts the 1,000 kept bytes plus new
      // ones, since reports with nothing received are dropped.
      if (c.partialIsPrefix) {
        EXPECT_GT(states[i].Downloaded, 1000);
      }
    }
  }
}

TEST_F(UpdateDownload, AnUnexpectedStatusEndsInError) {
  const struct {
    const char* name;
    bool partial;
    std::vector<std::string> wantRanges;
    const char* wantState;
    const char* wantError;
  } cases[] = {
      {"no range asked", false, {""}, "Unexpected status: 500", "download returned status 500"},
      // The retry without a range fails too: the first answer's status is reported.
      {"range refused, retry fails",
       true,
       {"bytes=1000-", ""},
       "Unexpected status: 416",
       "download returned status 416"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "updates");
    ReleaseServer rel("1.0.0", kName, installerBytes(5000));
    // Ranged requests get 416 and others 500. With no partial file, the single request fails with
    // 500. With one, the 416 is followed by a retry that fails with 500, and 416 is the status
    // reported.
    rel.SetInstallerHandler([](const httplib::Request& req, httplib::Response& res) {
      res.status = req.has_header("Range") ? 416 : 500;
    });
    Publish(rel);
    if (c.partial) testing::WriteFile(Partial(), std::string(1000, 'x'));

    auto got = Download();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
    EXPECT_EQ(States().back(), errorOnly(c.wantState));
    EXPECT_EQ(GetCurrentProgress(), errorOnly(c.wantState));
    EXPECT_THAT(rel.Ranges(), ElementsAreArray(c.wantRanges));
    // In the 416 case the partial file was deleted before the retry; in the other none was
    // written.
    EXPECT_FALSE(fs::exists(Partial()));
    EXPECT_FALSE(fs::exists(Target()));
  }
}

// A server answers 416 to a resume from the end of the whole file: the partial file is
// the installer when its digest says so, and no byte is fetched again.
TEST_F(UpdateDownload, ACompletePartialFileIsReadyWhenTheServerHasNothingMore) {
  ReleaseServer rel("1.0.0", kName, installerBytes(5000));
  rel.SetInstallerHandler([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_header("Range") ? 416 : 500;
  });
  Publish(rel);
  // The partial file already holds the whole installer, so the resume asks for bytes=5000- and
  // gets 416. The file then verifies and is renamed, with no further request, as the expected
  // ranges show.
  testing::WriteFile(Partial(), rel.Installer());

  auto got = Download();
  ASSERT_TRUE(got) << got.error().message();
  const UpdateProgress ready{kPhaseReady, 5000, 5000, 100, "", Target(), "1.0.0"};
  EXPECT_EQ(*got, ready);
  // Only two states: the verification of a file with nothing newly received is not reported.
  EXPECT_THAT(
      States(),
      ElementsAre(UpdateProgress{kPhaseDownloading, 0, 0, 0, "", Target(), "1.0.0"}, ready));
  EXPECT_THAT(rel.Ranges(), ElementsAre("bytes=5000-"));
  EXPECT_EQ(FileText(Target()), rel.Installer());
  EXPECT_FALSE(fs::exists(Partial()));
}

// Only a 416 speaks of the range; any other failing answer to a resume keeps the bytes.
TEST_F(UpdateDownload, AFailingAnswerToAResumeKeepsThePartialFile) {
  const std::string installer = installerBytes(5000);
  ReleaseServer rel("1.0.0", kName, installer);
  rel.SetInstallerHandler(
      [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  Publish(rel);
  testing::WriteFile(Partial(), installer.substr(0, 1000));

  auto got = Download();
  ASSERT_FALSE(got);
  // A 503 to a resume is a status failure: the error names it and the 1,000 kept bytes stay for a
  // later resume.
  EXPECT_EQ(got.error().message(), "download returned status 503");
  EXPECT_EQ(States().back(), errorOnly("Unexpected status: 503"));
  EXPECT_THAT(rel.Ranges(), ElementsAre("bytes=1000-"));
  EXPECT_EQ(FileText(Partial()), installer.substr(0, 1000));
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(UpdateDownload, AnInstallerThatDoesNotVerifyIsNeverReady) {
  const std::string installer = installerBytes(10000);
  // The installer's real digest, which the expected errors quote after the manifest's.
  const std::string got = kelvarion::testing::SHA256Hex(installer);
  const struct {
    const char* name;
    std::string digest;
    std::string wantError;
  } cases[] = {
      {"wrong digest", "00ff", "checksum mismatch: expected 00ff, got " + got},
      {"no digest", "", "checksum mismatch: expected , got " + got},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer rel("1.0.0", kName, installer);
    rel.SetManifest(releaseManifest("1.0.0", rel.InstallerURL(), c.digest));
    Publish(rel);
    // The very installer, already in place: without a matching digest it is not taken
    // as ready but removed and fetched again.
    testing::WriteFile(Target(), installer);

    // The on-disk copy is rejected, so a full download runs, verification fails, and both partial
    // and target are gone.
    auto result = Download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.wantError);
    const std::vector<UpdateProgress> states = States();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[states.size() - 2].Phase, kPhaseVerifying);
    EXPECT_EQ(states.back(), errorOnly("Integrity check failed: " + c.wantError));
    EXPECT_THAT(rel.Ranges(), ElementsAre(""));
    EXPECT_FALSE(fs::exists(Partial()));
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_FALSE(ApplyUpdate());  // nothing unverified is ever started
  }
}

TEST_F(UpdateDownload, AVerifiedInstallerOnDiskIsReadyWithoutADownload) {
  ReleaseServer rel("1.0.0", kName, installerBytes(3000));
  Publish(rel);
  testing::WriteFile(Target(), rel.Installer());

  // DownloadUpdate hands the on-disk result straight to the callback, so ready is the only state
  // and the server gets no request.
  auto got = Download();
  ASSERT_TRUE(got) << got.error().message();
  const UpdateProgress ready{kPhaseReady, 3000, 3000, 100, "", Target(), "1.0.0"};
  EXPECT_EQ(*got, ready);
  EXPECT_THAT(States(), ElementsAre(ready));
  EXPECT_TRUE(rel.Ranges().empty());
}

TEST_F(UpdateDownload, AnAddressThatIsNoDirectDownloadAsksForTheBrowser) {
  ReleaseServer rel("1.0.0", kName, "data");
  // A query, a fragment or no address at all: none counts as a direct download.
  const std::string cases[] = {rel.InstallerURL() + "?sig=abc", rel.InstallerURL() + "#part", ""};
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    rel.SetManifest(releaseManifest("1.0.0", url, kelvarion::testing::SHA256Hex("data")));
    Publish(rel);
    // An empty manifest URL is replaced by a page address during the check, and the error names
    // that page.
    const std::string shown = url.empty() ? "https://example.test/releases" : url;

    auto got = Download();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "installer package not available as direct download link: " + shown);
    EXPECT_THAT(States(),
                ElementsAre(errorOnly("No direct installer package available for automatic "
                                      "installation. Please download via browser.")));
  }
  EXPECT_TRUE(rel.Ranges().empty());
}

TEST_F(UpdateDownload, NothingNewerOrAFailedCheck) {
  ReleaseServer rel("0.9.0", kName, "data");
  Publish(rel);
  // "v0.9.0" cleans to the published 0.9.0, so nothing is newer and the single state is idle with
  // the version set.
  auto got = Download("v0.9.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "application is already up to date");
  UpdateProgress idle;
  idle.Version = "0.9.0";
  EXPECT_THAT(States(), ElementsAre(idle));

  // A failed check puts its message after "Failed to check for updates: " in the state, while the
  // returned error keeps the check's own wording.
  rel.SetManifestStatus(500);
  got = Download();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "update check received unexpected status code: 500");
  EXPECT_THAT(
      States(),
      ElementsAre(errorOnly(
          "Failed to check for updates: update check received unexpected status code: 500")));
  EXPECT_TRUE(rel.Ranges().empty());
}

TEST_F(UpdateDownload, AnInterruptedTransferIsResumedByTheNextDownload) {
  const std::string installer = installerBytes(300000);
  ReleaseServer rel("1.0.0", kName, installer);
  Publish(rel);
  // The first answer announces the whole file but breaks off after 100,000 bytes.
  rel.SetInstallerHandler([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(installer.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 100000) return false;
                               sink.write(installer.data(), 100000);
                               return true;
                             });
  });

  auto first = Download();
  ASSERT_FALSE(first);
  // A cut-short transfer reports the error's own message as the state text.
  const UpdateProgress failed = States().back();
  EXPECT_EQ(failed.Phase, kPhaseError);
  EXPECT_EQ(failed.Error, first.error().message());
  // The bytes received stay in the partial file for the next call.
  ASSERT_TRUE(fs::exists(Partial()));
  const auto kept = fs::file_size(Partial());
  ASSERT_GT(kept, 0u);
  EXPECT_FALSE(fs::exists(Target()));

  // Back to the server's default handling, which serves the requested range.
  rel.SetInstallerHandler(nullptr);
  auto second = Download();
  ASSERT_TRUE(second) << second.error().message();
  // The second call resumes from exactly the kept size.
  EXPECT_THAT(rel.Ranges(), ElementsAre("", "bytes=" + std::to_string(kept) + "-"));
  EXPECT_EQ(FileText(Target()), installer);
}

TEST_F(UpdateDownload, TwoRequestsAtOnceDownloadOnce) {
  ReleaseServer rel("1.0.0", kName, installerBytes(50000));
  Publish(rel);
  rel.SetInstallerHandler([&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // keeps the first one busy
    rel.serveWithRange(req, res);
  });

  // Both start as failures, so a thread that never assigns fails the assertions.
  base::Result<UpdateProgress> a = base::Fail("not run"), b = base::Fail("not run");
  // downloadMu runs the calls one after the other. The second finds the verified installer on disk
  // and returns the same ready state, so only one installer request is made.
  std::thread ta([&] { a = DownloadUpdate("0.9.0", nullptr); });
  std::thread tb([&] { b = DownloadUpdate("0.9.0", nullptr); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Phase, kPhaseReady);
  EXPECT_EQ(rel.Ranges().size(), 1u);
}

}  // namespace
}  // namespace kelvarion::updater
