// The update check, the cached answer and the process-wide update state.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/strings.h"
#include "net/http.h"
#include "updater/internal.h"
#include "version/addresses.h"

namespace kelvarion::updater {
namespace {

using base::Fail;

// Readers take it shared (GetCurrentProgress) and updateProgressState takes it exclusively, so a
// reader never sees an UpdateProgress half assigned.
std::shared_mutex progressMu;
UpdateProgress currentProgress;  // guarded by progressMu

std::shared_mutex cacheMu;
// Holds the answer of the last check that parsed a manifest. A 404 or a failed check leaves it as
// it was, and GetCachedReleaseInfo hands out the pointer itself, so callers share the object.
ReleaseInfoPtr cachedInfo;  // guarded by cacheMu

// The answer when there is nothing to offer, used for a 404 and for a manifest without an app
// version: latest equals current, the link is the release page, and other fields keep their
// defaults.
ReleaseInfoPtr noUpdate(const std::string& current) {
  auto info = std::make_shared<ReleaseInfo>();
  info->CurrentVersion = current;
  info->LatestVersion = current;
  info->ReleaseURL = version::kReleasePage;
  return info;
}

// The outcome of asking one address: an answer (status and body) or a failure that lets
// the next address be tried.
struct Asked {
  long status = 0;
  std::string body;
  // Set when the head arrived but reading the body failed; kept apart so the address still counts
  // as answered.
  std::optional<base::Error> bodyError;
};

// Fails only when the request cannot be built or no head arrives. Any head, whatever its status,
// is a success, so the caller's address loop stops here.
base::Result<Asked> askOne(const std::string& url, const std::string& userAgent) {
  net::Headers headers{{"Accept", "application/json"}};
  for (auto& h : net::ProductHeaders(userAgent)) headers.push_back(std::move(h));
  net::Request req{url, std::move(headers)};
  req.timeout = kCheckTimeout;

  Asked asked;
  net::Sink sink{[&](const net::ResponseHead& h) {
                   // A local file has no status; reading it is the answer.
                   asked.status = h.isFile ? 200 : h.status;
                   return asked.status == 200;  // other answers need no body
                 },
                 [&](std::string_view piece) {
                   asked.body.append(piece);
                   return true;
                 }};
  auto outcome = net::Perform(req, sink);
  if (!outcome) return Fail(base::Wrap(outcome.error(), "failed to create update request"));
  if (!outcome->headReceived) {
    // The address goes into the message, so the last failure names the address that failed.
    const base::Error cause = outcome->error.value_or(base::Error("no response"));
    return Fail(base::Wrap(cause, fmt::format("unable to reach update server ({})", url)));
  }
  asked.bodyError = outcome->error;
  return asked;
}

}  // namespace

Json ToJson(const ReleaseInfo& info) {
  Json j;
  j["has_update"] = info.HasUpdate;
  j["mandatory"] = info.Mandatory;
  j["current_version"] = info.CurrentVersion;
  j["latest_version"] = info.LatestVersion;
  if (!info.MinVersion.empty()) j["min_version"] = info.MinVersion;
  j["release_url"] = info.ReleaseURL;
  j["release_name"] = info.ReleaseName;
  j["release_notes"] = info.ReleaseNotes;
  j["published_at"] = info.PublishedAt;
  if (!info.SHA256.empty()) j["sha256"] = info.SHA256;
  return j;
}

Json ToJson(const UpdateProgress& p) {
  Json j;
  j["phase"] = p.Phase;
  j["downloaded"] = p.Downloaded;
  j["total"] = p.Total;
  j["percent"] = p.Percent;
  if (!p.Error.empty()) j["error"] = p.Error;
  if (!p.TargetFile.empty()) j["target_file"] = p.TargetFile;
  if (!p.Version.empty()) j["version"] = p.Version;
  return j;
}

// Stores the state first and calls the callback only after the lock is released, so a callback may
// call GetCurrentProgress without deadlocking; a null callback only stores.
void updateProgressState(const ProgressCallback& callback, const UpdateProgress& progress) {
  {
    std::unique_lock lock(progressMu);
    currentProgress = progress;
  }
  if (callback) callback(progress);
}

UpdateProgress GetCurrentProgress() {
  std::shared_lock lock(progressMu);
  return currentProgress;
}

ReleaseInfoPtr GetCachedReleaseInfo() {
  std::shared_lock lock(cacheMu);
  return cachedInfo;
}

void SetCachedReleaseInfo(ReleaseInfoPtr info) {
  std::unique_lock lock(cacheMu);
  cachedInfo = std::move(info);
}

// Example: current " v0.9.0-beta " cleans to "0.9.0-beta" and app version "v1.0.0" to "1.0.0". The
// comparison is positive, so HasUpdate is set.
ReleaseInfoPtr CheckManifestUpdate(const manifest::ManifestPtr& m, std::string_view currentText) {
  const std::string current = cleanVersion(currentText);
  if (!m || !m->App || base::TrimSpace(m->App->Version).empty()) return noUpdate(current);
  const manifest::AppUpdateInfo& app = *m->App;

  auto info = std::make_shared<ReleaseInfo>();
  info->LatestVersion = cleanVersion(app.Version);
  const int cmp = CompareSemVer(info->LatestVersion, current);
  const std::string minVersion = base::TrimSpace(app.MinVersion);
  info->HasUpdate = cmp > 0;
  // Mandatory only with a newer release: either the manifest flags it or current is below the
  // cleaned minimum; current 0.9.0, min 0.9.5, latest 1.0.0 is mandatory even unflagged.
  info->Mandatory =
      cmp > 0 && (app.Mandatory ||
                  (!minVersion.empty() && CompareSemVer(current, cleanVersion(minVersion)) == -1));
  info->CurrentVersion = current;
  info->MinVersion = minVersion;

  // The platform entry replaces the app URL only when its URL is not blank, and the digest comes
  // only from that entry, trimmed, so an app URL alone leaves SHA256 empty.
  std::string address = app.URL;
  if (const auto it = app.Platforms.find(manifest::PlatformKey());
      it != app.Platforms.end() && !base::TrimSpace(it->second.URL).empty()) {
    address = it->second.URL;
    info->SHA256 = base::TrimSpace(it->second.SHA256);
  }
  info->ReleaseURL =
      base::TrimSpace(address).empty() ? std::string(version::kReleasePage) : address;

  const std::string name = base::TrimSpace(app.Name);
  info->ReleaseName = name.empty() ? fmt::format("Kelvarion {}", info->LatestVersion) : name;
  info->ReleaseNotes = app.Notes;
  info->PublishedAt = app.PublishedAt;
  return info;
}

DefaultAddresses productAddresses() {
  return {version::kDefaultManifestURL, version::kFallbackManifestURL};
}

// Address order: an explicit address is asked alone. Otherwise the override is used, or the
// default when the override is empty, and the fallback is appended only when the chosen address
// equals the default, even one from the override.
base::Result<ReleaseInfoPtr> checkForUpdatesWith(std::string_view currentText,
                                                 std::string_view address,
                                                 const DefaultAddresses& defaults) {
  const std::string current = cleanVersion(currentText);
  std::vector<std::string> addresses{std::string(address)};
  if (address.empty()) {
    addresses[0] = base::Getenv("KELVARION_MANIFEST_URL");
    if (addresses[0].empty()) addresses[0] = defaults.manifest;
    if (addresses[0] == defaults.manifest) addresses.push_back(defaults.fallback);
  }

  std::optional<Asked> answer;
  std::optional<base::Error> lastFailure;
  for (const std::string& url : addresses) {
    auto asked = askOne(url, "Kelvarion/" + current);
    if (asked) {
      answer = std::move(*asked);
      break;
    }
    lastFailure = asked.error();
  }
  // With no answer, every address failed and set lastFailure; the list always holds at least one
  // address.
  if (!answer) return Fail(*lastFailure);

  // A missing manifest means no update and returns before the cache is touched.
  if (answer->status == 404) return noUpdate(current);
  // Any other status, 204 included, is an error and also leaves the cache unchanged.
  if (answer->status != 200) {
    return Fail(fmt::format("update check received unexpected status code: {}", answer->status));
  }
  if (answer->bodyError)
    return Fail(base::Wrap(*answer->bodyError, "failed to read response body"));
  auto parsed = manifest::Parse(answer->body);
  if (!parsed) return Fail(base::Wrap(parsed.error(), "failed to parse manifest metadata"));

  ReleaseInfoPtr info =
      CheckManifestUpdate(std::make_shared<const manifest::Manifest>(std::move(*parsed)), current);
  // The cache is set for every parsed manifest, with or without an update, before the on-disk
  // installer is looked at.
  SetCachedReleaseInfo(info);
  // Lets the state say "ready" at once when the installer is already on disk.
  if (info->HasUpdate) (void)CheckDownloadedPackage(info);
  return info;
}

base::Result<ReleaseInfoPtr> CheckForUpdates(std::string_view current, std::string_view address) {
  return checkForUpdatesWith(current, address, productAddresses());
}

}  // namespace kelvarion::updater
