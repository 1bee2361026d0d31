// The installer download: one at a time, through the downloader's resumable, verified
// Fetch, and put in place only once it verifies.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "downloader/downloader.h"
#include "paths/paths.h"
#include "updater/internal.h"

namespace kelvarion::updater {
namespace {

using base::Fail;
using downloader::FetchError;
using downloader::FetchProgress;
namespace fs = std::filesystem;

std::mutex downloadMu;  // held for the whole of each DownloadUpdate

UpdateProgress errorState(std::string message) {
  UpdateProgress p;
  p.Phase = kPhaseError;
  p.Error = std::move(message);
  return p;
}

// One installer download into the partial file "<target>.download", with the states it
// reports and the updater's own wording of its failures.
class InstallerDownload {
 public:
  InstallerDownload(const ReleaseInfo& info, std::string target, const ProgressCallback& callback)
      : info_(info),
        target_(std::move(target)),
        partial_(target_ + ".download"),
        callback_(callback) {}

  base::Result<UpdateProgress> Run() {
    report({kPhaseDownloading, 0, 0, 0, "", target_, info_.LatestVersion});
    auto fetched = fetch();
    if (!fetched && fetched.error().kind == FetchError::Kind::kDigest &&
        fetched.error().status == 416) {
      // The server had nothing past the partial file's end, and that file is not the
      // installer (Fetch deleted it): one request for the whole file. When that one is not
      // answered with a body either, the page is told of the refusal.
      const long refused = fetched.error().status;
      fetched = fetch();
      if (!fetched && (fetched.error().kind == FetchError::Kind::kNoAnswer ||
                       fetched.error().kind == FetchError::Kind::kStatus)) {
        return unexpected(refused);
      }
    }
    if (!fetched) return failed(fetched.error());

    std::error_code ec;
    fs::remove(target_, ec);
    fs::rename(partial_, target_, ec);
    if (ec) {
      const base::Error err(fmt::format("rename {} {}: {}", partial_, target_, ec.message()));
      return fail(fmt::format("Finalize download: {}", err.message()), err);
    }
    const UpdateProgress ready{kPhaseReady, done_, done_, 100, "", target_, info_.LatestVersion};
    report(ready);
    return ready;
  }

 private:
  std::expected<void, FetchError> fetch() {
    return downloader::Fetch(info_.ReleaseURL, publishedDigest(info_.SHA256), partial_,
                             [this](const FetchProgress& p) { onProgress(p); });
  }

  void onProgress(const FetchProgress& p) {
    done_ = p.done;
    total_ = std::max<int64_t>(p.total, 0);
    // The page sees the bytes as they arrive: not the count of a resumed file before its
    // rest comes, nor the quiet check of a file the server had nothing more for.
    if (p.received == 0) return;
    if (p.step == FetchProgress::Step::kVerify) {
      report({kPhaseVerifying, done_, total_, 100, "", target_, info_.LatestVersion});
      return;
    }
    const double percent =
        total_ >= 1 ? static_cast<double>(done_) / static_cast<double>(total_) * 100 : 0;
    report({kPhaseDownloading, done_, total_, percent, "", target_, info_.LatestVersion});
  }

  // The page's texts for each way a transfer fails.
  base::Result<UpdateProgress> failed(const FetchError& e) {
    switch (e.kind) {
      case FetchError::Kind::kNoAnswer:
        return fail(fmt::format("Download failed: {}", e.error.message()), e.error);
      case FetchError::Kind::kStatus:
        return unexpected(e.status);
      case FetchError::Kind::kDigest: {
        // The digest as the manifest spelled it; a file that could not be read says so.
        const base::Error err =
            e.digest.empty() ? e.error : base::Error(checksumMismatch(info_.SHA256, e.digest));
        return fail(fmt::format("Integrity check failed: {}", err.message()), err);
      }
      case FetchError::Kind::kOther:
        break;
    }
    // A transfer cut short keeps the partial file: the next download resumes it.
    return fail(e.error.message(), e.error);
  }

  void report(const UpdateProgress& p) { updateProgressState(callback_, p); }

  base::Result<UpdateProgress> fail(std::string message, base::Error err) {
    report(errorState(std::move(message)));
    return Fail(std::move(err));
  }

  base::Result<UpdateProgress> unexpected(long status) {
    return fail(fmt::format("Unexpected status: {}", status),
                base::Errorf("download returned status {}", status));
  }

  const ReleaseInfo& info_;
  const std::string target_;
  const std::string partial_;
  const ProgressCallback& callback_;
  int64_t done_ = 0;
  int64_t total_ = 0;
};

}  // namespace

base::Result<UpdateProgress> DownloadUpdate(std::string_view current,
                                            const ProgressCallback& callback) {
  std::lock_guard lock(downloadMu);

  auto checked = CheckForUpdates(current);
  if (!checked) {
    updateProgressState(callback, errorState(fmt::format("Failed to check for updates: {}",
                                                         checked.error().message())));
    return Fail(checked.error());
  }
  const ReleaseInfoPtr info = *checked;
  if (!info->HasUpdate) {
    UpdateProgress idle;
    idle.Version = info->LatestVersion;
    updateProgressState(callback, idle);
    return Fail("application is already up to date");
  }
  if (!isDirectDownloadURL(info->ReleaseURL)) {
    updateProgressState(callback, errorState("No direct installer package available for automatic "
                                             "installation. Please download via browser."));
    return Fail(fmt::format("installer package not available as direct download link: {}",
                            info->ReleaseURL));
  }
  if (auto st = paths::EnsureDirectories(); !st) {
    updateProgressState(
        callback,
        errorState(fmt::format("Failed to initialize update directory: {}", st.error().message())));
    return Fail(st.error());
  }
  if (auto ready = CheckDownloadedPackage(info)) {
    if (callback) callback(*ready);
    return *ready;
  }
  return InstallerDownload(*info, installerPath(*info), callback).Run();
}

}  // namespace kelvarion::updater
