/*
 * Exercises ApplyUpdate and ReadyUpdatePackage against a temporary folder. Each test points the
 * data folder and PATH into that folder, writes an installer under data/updates and sets the
 * progress state. It then checks three things: what was refused, which working folder and
 * arguments the xdg-open script recorded, and which progress state is left behind. Results are
 * compared as message text through Error, which gives "no error" on success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "support/test_support.h"
#include "updater/internal.h"
#include "updater/release_server_test_support.h"
#include "updater/updater.h"

namespace kelvarion::updater {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Splits at '\n' without adding an empty last element, so "a\nb\n" gives {"a", "b"} and "" gives
// an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The same field layout as the ready state CheckDownloadedPackage builds, with 10 in both of its
// first numeric fields.
UpdateProgress readyFor(const std::string& path) {
  return {kPhaseReady, 10, 10, 100, "", path, "1.0.0"};
}

// Exactly what ApplyUpdate stores before launching: only Phase and TargetFile are set. Comparing
// against it also proves no field of the earlier ready state is carried over.
UpdateProgress installing(const std::string& path) {
  UpdateProgress p;
  p.Phase = kPhaseInstalling;
  p.TargetFile = path;
  return p;
}

// Installers are never really opened here: PATH holds only a stand-in "xdg-open" that
// writes its working folder and arguments to a record file.
class InstallUpdate : public ::testing::Test {
 protected:
  // PATH holds nothing but dir_/bin, so an xdg-open exists only after InstallOpener writes one.
  void SetUp() override {
    env_.Set("KELVARION_DATA_DIR", (dir_ / "data").string());
    env_.Set("PATH", (dir_ / "bin").string());
    fs::create_directories(dir_ / "bin");
    // Progress state and cached release info are process-wide, so they are reset here or they
    // would leak between tests.
    updateProgressState(nullptr, UpdateProgress{});
    SetCachedReleaseInfo(nullptr);
  }

  // Rewriting replaces the earlier script. A nonzero exitCode makes the open fail as "xdg-open:
  // exit status N".
  void InstallOpener(int exitCode) {
    const fs::path script = dir_ / "bin" / "xdg-open";
    testing::WriteFile(script,
                       "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                           OpenerRecord() + "'\nexit " + std::to_string(exitCode) + "\n");
    // Without execute permission the file could not be run as the opener.
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string OpenerRecord() const { return (dir_ / "opened.txt").string(); }
  // An empty vector means the opener never ran; tests remove the record between steps to rely on
  // this.
  std::vector<std::string> Opened() const {
    auto text = base::ReadFile(OpenerRecord());
    return text ? lines(*text) : std::vector<std::string>{};
  }
  // The default content "installer" is the text whose SHA-256
  // TheCachedReleaseFindsAVerifiedInstaller publishes.
  std::string Installer(const std::string& name, const std::string& content = "installer") {
    const fs::path p = dir_ / "data" / "updates" / name;
    testing::WriteFile(p, content);
    return p.string();
  }
  template <typename T>
  std::string Error(const std::expected<T, base::Error>& st) {
    return st ? "no error" : st.error().message();
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST_F(InstallUpdate, NothingReadyIsRefused) {
  InstallOpener(0);
  EXPECT_EQ(Error(ApplyUpdate()), "no update package is ready to install");
  EXPECT_EQ(GetCurrentProgress(), UpdateProgress{});

  // While a download runs, the file the state names has not been verified yet.
  const std::string path = Installer("kelvarion-1.0.0-amd64.deb");
  // A downloading phase names a real file, yet ReadyUpdatePackage only takes TargetFile in the
  // ready or installing phases. With no cached release, the call is refused and the state is
  // untouched.
  const UpdateProgress downloading{kPhaseDownloading, 5, 10, 50, "", path, "1.0.0"};
  updateProgressState(nullptr, downloading);
  EXPECT_EQ(Error(ApplyUpdate()), "no update package is ready to install");
  EXPECT_EQ(GetCurrentProgress(), downloading);
  EXPECT_TRUE(Opened().empty());
}

TEST_F(InstallUpdate, AMissingFileIsNotFound) {
  InstallOpener(0);
  const std::string gone = (dir_ / "gone.deb").string();
  const std::string want =
      "update package file not found: stat " + gone + ": No such file or directory";
  // The stat failure is ENOENT, so the wrapped error keeps the not-found kind. The state stays
  // empty because ReadyUpdatePackage fails before ApplyUpdate writes the installing phase.
  const base::Status explicitPath = ApplyUpdate(gone);
  ASSERT_FALSE(explicitPath);
  EXPECT_EQ(explicitPath.error().message(), want);
  EXPECT_TRUE(explicitPath.error().IsNotFound());
  EXPECT_EQ(GetCurrentProgress(), UpdateProgress{});

  updateProgressState(nullptr, readyFor(gone));
  EXPECT_EQ(Error(ApplyUpdate()), want);
  EXPECT_EQ(GetCurrentProgress(), readyFor(gone));
  EXPECT_TRUE(Opened().empty());
}

TEST_F(InstallUpdate, AReadyInstallerIsOpenedWithTheDesktopHandler) {
  InstallOpener(0);
  const std::string path = Installer("kelvarion-1.0.0-amd64.deb");
  updateProgressState(nullptr, readyFor(path));

  ASSERT_EQ(Error(ApplyUpdate()), "no error");
  // The first recorded line is the opener's working folder, the installer's parent; the second is
  // the installer's absolute path.
  EXPECT_THAT(Opened(), ElementsAre((dir_ / "data" / "updates").string(), path));
  EXPECT_EQ(GetCurrentProgress(), installing(path));

  // A relative path is made absolute first.
  const fs::path before = fs::current_path();
  // The working folder is restored before any assertion, so a failing ASSERT cannot leave it
  // changed for later tests.
  fs::current_path(dir_ / "data");
  const base::Status relative = ApplyUpdate("updates/kelvarion-1.0.0-amd64.deb");
  fs::current_path(before);
  ASSERT_EQ(Error(relative), "no error");
  EXPECT_THAT(Opened(), ElementsAre((dir_ / "data" / "updates").string(), path));
}

// A package nothing could open leaves the update as it was before the attempt, ready to be
// tried again; without any opener it is refused before the state changes at all.
TEST_F(InstallUpdate, TheHandlersFailureIsReportedAndTheStateRestored) {
  const std::string path = Installer("kelvarion-1.0.0-amd64.deb");
  updateProgressState(nullptr, readyFor(path));
  InstallOpener(4);
  // When the open fails, ApplyUpdate puts back the state it read beforehand, so ReadyUpdatePackage
  // still finds the same file afterwards.
  EXPECT_EQ(Error(ApplyUpdate()), "failed to launch installer (open: xdg-open: exit status 4)");
  EXPECT_THAT(Opened(), ElementsAre((dir_ / "data" / "updates").string(), path));
  EXPECT_EQ(GetCurrentProgress(), readyFor(path));
  EXPECT_EQ(ReadyUpdatePackage().value_or("none"), path);

  // With no opener, a non-AppImage is refused in ReadyUpdatePackage, before ApplyUpdate touches
  // the state.
  fs::remove(dir_ / "bin" / "xdg-open");
  fs::remove(OpenerRecord());
  const std::string none =
      "failed to launch installer (open: exec: \"xdg-open\": executable file not found in $PATH)";
  EXPECT_EQ(Error(ApplyUpdate(path)), none);
  EXPECT_EQ(Error(ReadyUpdatePackage()), none);
  EXPECT_EQ(GetCurrentProgress(), readyFor(path));
  EXPECT_TRUE(Opened().empty());
}

TEST_F(InstallUpdate, AnAppImageIsMadeExecutableAndStarted) {
  InstallOpener(0);
  const std::string ran = (dir_ / "ran.txt").string();
  const std::string path = Installer("kelvarion-1.0.0-x86_64.AppImage",
                                     "#!/bin/sh\n{ pwd; echo \"$0\"; } > '" + ran + "'\n");
  // runDirectly adds owner execute and copies each read bit into the execute bit: 0644 | 0100 |
  // (0044 >> 2 = 0011) gives 0755.
  fs::permissions(path, fs::perms(0644));
  updateProgressState(nullptr, readyFor(path));

  ASSERT_EQ(Error(ApplyUpdate()), "no error");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755));
  // The installer runs on its own, so the test polls for up to 500 × 20 ms, ten seconds, until it
  // writes its record.
  for (int i = 0; i < 500 && base::ReadFile(ran).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The script records pwd and $0, showing it ran in the updates folder under its absolute path.
  EXPECT_THAT(lines(base::ReadFile(ran).value_or("")),
              ElementsAre((dir_ / "data" / "updates").string(), path));
  EXPECT_TRUE(Opened().empty());  // started directly, not handed over
}

TEST_F(InstallUpdate, AnAppImageThatCannotRunIsHandedToTheDesktop) {
  // Without a shebang the start fails with "Exec format error", so applyLinuxUpdate falls back to
  // the opener.
  const std::string path = Installer("kelvarion-1.0.0-x86_64.AppImage", "not a program");
  InstallOpener(0);
  ASSERT_EQ(Error(ApplyUpdate(path)), "no error");
  EXPECT_THAT(Opened(), ElementsAre((dir_ / "data" / "updates").string(), path));

  InstallOpener(3);
  // When both attempts fail, the message carries both reasons, the run's first.
  EXPECT_EQ(Error(ApplyUpdate(path)), "failed to launch installer (run: start " + path +
                                          ": Exec format error, open: xdg-open: exit status 3)");
}

TEST_F(InstallUpdate, TheCachedReleaseFindsAVerifiedInstaller) {
  InstallOpener(0);
  auto info = std::make_shared<ReleaseInfo>();
  info->HasUpdate = true;
  info->LatestVersion = "1.0.0";
  // The file name is kept as given because it already contains the version, so installerPath
  // matches the file Installer writes.
  info->ReleaseURL = "https://d.test/releases/kelvarion-1.0.0-amd64.deb";
  info->SHA256 = kelvarion::testing::SHA256Hex("installer");
  SetCachedReleaseInfo(info);
  const std::string path = Installer("kelvarion-1.0.0-amd64.deb");

  ASSERT_EQ(Error(ApplyUpdate()), "no error");
  EXPECT_THAT(Opened(), ElementsAre((dir_ / "data" / "updates").string(), path));
  EXPECT_EQ(GetCurrentProgress(), installing(path));

  // The same file with another content does not verify: removed, never started.
  fs::remove(OpenerRecord());
  // Clearing the state forces ReadyUpdatePackage back to the cached release instead of the
  // installing state left by the first call.
  updateProgressState(nullptr, UpdateProgress{});
  // Content that does not verify is deleted by CheckDownloadedPackage, so nothing is ready.
  Installer("kelvarion-1.0.0-amd64.deb", "tampered");
  EXPECT_EQ(Error(ApplyUpdate()), "no update package is ready to install");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Opened().empty());
}

}  // namespace
}  // namespace kelvarion::updater
