// Self-update: whether a newer release of the program exists, the download of its
// installer into the data root, and the start of that installer.
//
// The package keeps three process-wide values, each under its own lock: the current
// update state (UpdateProgress, initially phase "idle"), the ReleaseInfo of the last
// successful check (initially none), and a download lock that lets one installer
// download run at a time. No lock is held while the network, the disk or a callback is
// used, so every operation may be called from any thread. A ReleaseInfo is never changed
// once made and is shared by reference; the state is handed out as copies.
//
// The caller (the application object) passes the running version text, e.g.
// "0.2.1-beta", and receives every state change of a download through a callback that it
// forwards to the page as "update:progress".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifest/manifest.h"

namespace kelvarion::updater {

using Json = nlohmann::ordered_json;

// The answer of an update check.
struct ReleaseInfo {
  bool HasUpdate = false;
  bool Mandatory = false;      // never true without HasUpdate
  std::string CurrentVersion;  // the running version, cleaned
  std::string LatestVersion;   // the offered version, cleaned; the current one when none
  std::string MinVersion;      // trimmed; left out of the JSON when empty
  std::string ReleaseURL;      // the installer's address, else the release page
  std::string ReleaseName;
  std::string ReleaseNotes;
  std::string PublishedAt;
  std::string SHA256;  // the installer's digest, trimmed; left out of the JSON when empty
};
using ReleaseInfoPtr = std::shared_ptr<const ReleaseInfo>;

// The phases of an update, as the page knows them.
using UpdatePhase = std::string;
inline constexpr const char* kPhaseIdle = "idle";
inline constexpr const char* kPhaseDownloading = "downloading";
inline constexpr const char* kPhaseVerifying = "verifying";
inline constexpr const char* kPhaseReady = "ready";
inline constexpr const char* kPhaseInstalling = "installing";
inline constexpr const char* kPhaseError = "error";

struct UpdateProgress {
  UpdatePhase Phase = kPhaseIdle;
  int64_t Downloaded = 0;
  int64_t Total = 0;  // 0 when the server announced no size
  double Percent = 0;
  std::string Error;       // left out of the JSON when empty, as are the two below
  std::string TargetFile;  // full path of the installer
  std::string Version;

  bool operator==(const UpdateProgress&) const = default;
};

// Receives each state change of a download, on the downloading thread.
using ProgressCallback = std::function<void(const UpdateProgress&)>;

[[nodiscard]] Json ToJson(const ReleaseInfo& info);
[[nodiscard]] Json ToJson(const UpdateProgress& progress);

// 1, 0 or -1 as `a` ranks above, equal to or below `b` in semantic-version precedence.
// Also accepted: a leading "v" or "V", surrounding blanks, missing or non-numeric core
// parts (counted as 0) and leading zeros. Build metadata ("+...") is ignored.
[[nodiscard]] int CompareSemVer(std::string_view a, std::string_view b);

inline constexpr std::chrono::seconds kCheckTimeout{6};

// Asks the release manifest whether a release newer than `current` exists. The address is
// `address` when not empty, else KELVARION_MANIFEST_URL when set and not empty, else the
// default manifest address followed by the fallback address. Only an address that cannot
// be reached moves on to the next; a 404 is an answer without update (the cache is left
// alone); a 200 answer becomes the cached release info. The built-in manifest is never
// consulted.
[[nodiscard]] base::Result<ReleaseInfoPtr> CheckForUpdates(std::string_view current,
                                                           std::string_view address = {});

// The answer a manifest (may be empty) gives for the running version `current`.
[[nodiscard]] ReleaseInfoPtr CheckManifestUpdate(const manifest::ManifestPtr& m,
                                                 std::string_view current);

[[nodiscard]] ReleaseInfoPtr GetCachedReleaseInfo();
void SetCachedReleaseInfo(ReleaseInfoPtr info);
[[nodiscard]] UpdateProgress GetCurrentProgress();

// Checks for an update and downloads its installer into the updates folder, resuming a
// partial ".download" file, verifying the SHA-256 digest and renaming it into place (the
// transfer and the check are downloader::Fetch). A server that refuses the resume (416)
// when the partial file does not verify gets one request for the whole file. Every state
// change goes to the process-wide state and then to `callback` (may be empty); the
// transfer's states come as bytes arrive, about every 80 ms. One download runs at a time;
// a second call waits and then finds the installer ready.
// Returns the final "ready" record, or the error; an up-to-date program gives the error
// "application is already up to date" with the state set to "idle".
[[nodiscard]] base::Result<UpdateProgress> DownloadUpdate(std::string_view current,
                                                          const ProgressCallback& callback);

// When `info` announces an update whose installer is already in the updates folder and
// verifies against the digest, sets the state to "ready" (no callback) and returns that
// record. A file that does not verify is deleted. Never looks at a partial download.
[[nodiscard]] std::optional<UpdateProgress> CheckDownloadedPackage(const ReleaseInfoPtr& info);

// The installer ApplyUpdate(`path`) would start: `path` when not empty, else the verified
// installer the state names (phase "ready" or "installing"), else the one the cached
// release info finds on disk. Fails, changing nothing, when there is none ("no update
// package is ready to install"), when the file is gone ("update package file not found:
// ..."), or when nothing on this system could open it (no xdg-open for a package).
[[nodiscard]] base::Result<std::string> ReadyUpdatePackage(std::string_view path = {});

// Starts the installer ReadyUpdatePackage(`path`) names. A package (.deb and the like) is
// opened with the desktop's handler, its software installer; an ".AppImage" is made
// executable and started directly. Sets the state to "installing" (no callback) before
// starting it; the program does not wait for the installer. When it cannot be started
// the state returns to what it was before the call, and the error names every attempt.
[[nodiscard]] base::Status ApplyUpdate(std::string_view path = {});

}  // namespace kelvarion::updater
