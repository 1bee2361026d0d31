// The installer download: one at a time, resumable, verified before it is put in place.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "net/http.h"
#include "paths/paths.h"
#include "updater/internal.h"
#include "version/version.h"

namespace kelvarion::updater {
namespace {

using base::Fail;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kReportEvery = std::chrono::milliseconds(120);

std::mutex downloadMu;  // held for the whole of each DownloadUpdate

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

UpdateProgress errorState(std::string message) {
  UpdateProgress p;
  p.Phase = kPhaseError;
  p.Error = std::move(message);
  return p;
}

// One installer transfer into the partial file, with the progress reports it makes.
class Transfer {
 public:
  Transfer(const ReleaseInfo& info, std::string target, const ProgressCallback& callback)
      : info_(info),
        target_(std::move(target)),
        partial_(target_ + ".download"),
        callback_(callback) {}

  base::Result<UpdateProgress> Run() {
    report({kPhaseDownloading, 0, 0, 0, "", target_, info_.LatestVersion});

    std::error_code ec;
    const auto size = fs::is_regular_file(partial_, ec) ? fs::file_size(partial_, ec) : 0;
    const int64_t offset = ec ? 0 : static_cast<int64_t>(size);

    Attempt first = send(offset, /*acceptPartial=*/true);
    if (!first.outcome) return fail(first.outcome.error().message(), first.outcome.error());
    if (first.fileError) return fail(first.fileError->message(), *first.fileError);
    if (!first.outcome->headReceived) {
      const base::Error cause = first.outcome->error.value_or(base::Error("no response"));
      return fail(fmt::format("Download failed: {}", cause.message()), cause);
    }
    Attempt* done = &first;
    Attempt second;
    if (!first.accepted) {
      // A server that cannot serve the rest (416 and the like) gets one plain request for
      // the whole file; the stale partial file goes first.
      if (offset == 0) return unexpected(first.status);
      fs::remove(partial_, ec);
      second = send(0, /*acceptPartial=*/false);
      if (second.fileError) return fail(second.fileError->message(), *second.fileError);
      if (!second.outcome || !second.outcome->headReceived || !second.accepted) {
        return unexpected(first.status);
      }
      done = &second;
    }
    return finish(*done);
  }

 private:
  struct Attempt {
    base::Result<net::Outcome> outcome = base::Fail("not sent");
    long status = 0;
    bool accepted = false;
    std::optional<base::Error> fileError;
  };

  // One GET, writing an accepted body into the partial file: appended for a 206 answer
  // to a range request, from the start otherwise.
  Attempt send(int64_t offset, bool acceptPartial) {
    net::Request req{info_.ReleaseURL, net::ProductHeaders(version::UserAgent())};
    req.maxRedirects = 10;
    if (offset > 0) req.rangeFrom = offset;

    Attempt a;
    net::Sink sink{
        [&](const net::ResponseHead& h) {
          a.status = h.isFile ? 200 : h.status;  // a local file has no status of its own
          if (a.status != 200 && !(acceptPartial && a.status == 206)) return false;
          a.accepted = true;
          const bool append = a.status == 206 && offset > 0;
          if (a.status == 206) {
            total_ = h.contentLength >= 0 ? h.contentLength + offset : 0;
          } else {
            total_ = h.contentLength >= 0 ? h.contentLength : 0;
          }
          done_ = append ? offset : 0;
          file_.reset(std::fopen(partial_.c_str(), append ? "ab" : "wb"));
          if (!file_) {
            a.fileError = base::Error(fmt::format("open {}: {}", partial_, base::ErrnoText(errno)));
            return false;
          }
          lastReport_ = Clock::now();
          return true;
        },
        [&](std::string_view piece) {
          if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
            a.fileError =
                base::Error(fmt::format("write {}: {}", partial_, base::ErrnoText(errno)));
            return false;
          }
          done_ += static_cast<int64_t>(piece.size());
          unreported_ = true;
          if (Clock::now() - lastReport_ > kReportEvery) reportBytes();
          return true;
        }};
    a.outcome = net::Perform(req, sink);
    return a;
  }

  base::Result<UpdateProgress> finish(const Attempt& a) {
    // The last piece is always reported, also before a failure.
    if (unreported_) reportBytes();
    std::FILE* f = file_.release();
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (a.outcome->error) {
      // The partial file stays: the next download resumes it.
      return fail(a.outcome->error->message(), *a.outcome->error);
    }
    if (!closed) {
      const base::Error err(fmt::format("close {}: {}", partial_, base::ErrnoText(errno)));
      return fail(err.message(), err);
    }

    report({kPhaseVerifying, done_, total_, 100, "", target_, info_.LatestVersion});
    if (auto ok = verifyFileSHA256(partial_, info_.SHA256); !ok) {
      std::error_code ec;
      fs::remove(partial_, ec);
      return fail(fmt::format("Integrity check failed: {}", ok.error().message()), ok.error());
    }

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

  void reportBytes() {
    const double percent =
        total_ >= 1 ? static_cast<double>(done_) / static_cast<double>(total_) * 100 : 0;
    report({kPhaseDownloading, done_, total_, percent, "", target_, info_.LatestVersion});
    lastReport_ = Clock::now();
    unreported_ = false;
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
  std::unique_ptr<std::FILE, FileCloser> file_;
  int64_t done_ = 0;
  int64_t total_ = 0;
  Clock::time_point lastReport_;
  bool unreported_ = false;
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
  return Transfer(*info, installerPath(*info), callback).Run();
}

}  // namespace kelvarion::updater
