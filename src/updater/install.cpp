// Starting a verified installer.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "desktop/desktop.h"
#include "process/process.h"
#include "updater/internal.h"

namespace kelvarion::updater {
namespace {

using base::Fail;
namespace fs = std::filesystem;

// How long the desktop's opener may take to hand the file over. Openers usually return at
// once; one that keeps running past this is taken as having started the installer.
constexpr auto kOpenerWait = std::chrono::seconds(10);

bool isAppImage(const std::string& path) {
  std::string l = path;
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  return l.ends_with(".appimage");
}

// Hands the file to the desktop's handler for its type.
base::Status openWithHandler(const std::string& path, const std::string& dir) {
  return desktop::OpenAndWait(path, dir, kOpenerWait);
}

// Makes the file executable (where it is readable) and starts it.
base::Status runDirectly(const std::string& path, const std::string& dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Fail(fmt::format("stat {}: {}", path, base::ErrnoText(errno)));
  const mode_t mode = (st.st_mode & 07777) | S_IXUSR | ((st.st_mode & 0044) >> 2);
  if (::chmod(path.c_str(), mode) != 0) {
    return Fail(fmt::format("chmod {}: {}", path, base::ErrnoText(errno)));
  }
  auto pid = process::Launch(process::Command{path, {}, process::Environ(), dir});
  if (!pid) {
    const base::Error* reason = pid.error().cause();
    return Fail(fmt::format("start {}: {}", path, (reason ? *reason : pid.error()).message()));
  }
  return base::Ok();
}

}  // namespace

base::Status applyLinuxUpdate(const std::string& given) {
  std::error_code ec;
  fs::path absolute = fs::absolute(given, ec);
  if (ec) absolute = given;
  const std::string path = absolute.string();
  const std::string dir = absolute.parent_path().string();

  if (!isAppImage(path)) {
    if (auto opened = openWithHandler(path, dir); !opened) {
      return Fail(fmt::format("failed to launch installer (open: {})", opened.error().message()));
    }
    return base::Ok();
  }
  const base::Status ran = runDirectly(path, dir);
  if (ran) return base::Ok();
  const base::Status opened = openWithHandler(path, dir);
  if (opened) return base::Ok();
  return Fail(fmt::format("failed to launch installer (run: {}, open: {})", ran.error().message(),
                          opened.error().message()));
}

base::Result<std::string> ReadyUpdatePackage(std::string_view given) {
  std::string path(given);
  if (path.empty()) {
    // Only a state that follows a verification names an installer worth starting: during
    // a download the target may be a stale, unverified file.
    const UpdateProgress now = GetCurrentProgress();
    if (now.Phase == kPhaseReady || now.Phase == kPhaseInstalling) path = now.TargetFile;
  }
  if (path.empty()) {
    if (auto ready = CheckDownloadedPackage(GetCachedReleaseInfo())) path = ready->TargetFile;
  }
  if (path.empty()) return Fail("no update package is ready to install");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    const base::Error cause(fmt::format("stat {}: {}", path, base::ErrnoText(err)),
                            err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kOther);
    return Fail(base::Wrap(cause, "update package file not found"));
  }
  // An AppImage can always be tried directly; anything else needs the opener.
  if (!isAppImage(path)) {
    if (auto opener = desktop::FindOpener(); !opener) {
      return Fail(fmt::format("failed to launch installer (open: {})", opener.error().message()));
    }
  }
  return path;
}

base::Status ApplyUpdate(std::string_view given) {
  auto path = ReadyUpdatePackage(given);
  if (!path) return Fail(path.error());
  const UpdateProgress before = GetCurrentProgress();
  UpdateProgress installing;
  installing.Phase = kPhaseInstalling;
  installing.TargetFile = *path;
  updateProgressState(nullptr, installing);
  base::Status started = applyLinuxUpdate(*path);
  // Nothing was started: the update stays where it was, ready to be tried again.
  if (!started) updateProgressState(nullptr, before);
  return started;
}

}  // namespace kelvarion::updater
