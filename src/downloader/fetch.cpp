// Fetch: the resumable transfer of one file and its digest check.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "downloader/internal.h"
#include "net/http.h"
#include "version/version.h"

namespace kelvarion::downloader {
using base::Error;
using Clock = std::chrono::steady_clock;
using Kind = FetchError::Kind;

namespace {

Error statusError(long status, const std::string& url) {
  if (status == 404) return base::Errorf("binary archive not found (HTTP 404). URL: {}", url);
  if (status == 401 || status == 403) {
    return base::Errorf("access denied downloading archive (HTTP {}). URL: {}", status, url);
  }
  return base::Errorf("download server returned HTTP {}. URL: {}", status, url);
}

std::unexpected<FetchError> failure(Kind kind, Error error, long status, std::string digest = {}) {
  return std::unexpected(FetchError{kind, std::move(error), status, std::move(digest)});
}

}  // namespace

std::expected<Transferred, FetchError> downloadFile(const std::string& url, const std::string& file,
                                                    const FetchCallback& onBytes,
                                                    std::stop_token stop) {
  int64_t offset = 0;
  if (struct stat st{}; ::stat(file.c_str(), &st) == 0) offset = st.st_size;

  net::Request request(url, net::ProductHeaders(version::UserAgent()));
  if (offset > 0) request.rangeFrom = offset;
  request.bufferSize = kBufferSize;
  request.stop = stop;

  base::Fd out;
  std::optional<FetchError> failed;
  long status = 0;
  bool takenAsComplete = false;
  FetchProgress now{FetchProgress::Step::kTransfer, offset, -1, 0};
  int64_t start = 0;  // where this answer's bytes begin in the file
  Clock::time_point lastReport;
  const auto tell = [&] {
    now.received = now.done - start;
    if (onBytes) onBytes(now);
    lastReport = Clock::now();
  };

  net::Sink sink;
  sink.onHead = [&](const net::ResponseHead& head) {
    // file:// has no status: it is read from its first byte like a 200 answer.
    status = head.isFile ? 200 : head.status;
    if (status == 416 && offset > 0) {
      takenAsComplete = true;  // nothing past the file's end: the digest check decides
      return false;
    }
    if (status != 200 && status != 206) {
      failed = FetchError{Kind::kStatus, statusError(status, url), status, {}};
      return false;
    }
    // A server that ignores the range answers 200: the file starts over.
    const bool append = status == 206 && offset > 0;
    auto fd = openFile(file, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (!fd) {
      failed = FetchError{Kind::kOther, fd.error(), status, {}};
      return false;
    }
    out = std::move(*fd);
    start = append ? offset : 0;
    // An unannounced length leaves the total unknown (-1), also when resuming.
    now.total = head.contentLength < 0 ? -1 : head.contentLength + start;
    now.done = start;
    tell();
    return true;
  };
  sink.onData = [&](std::string_view piece) {
    if (auto st = writeAll(out.get(), piece, file); !st) {
      failed = FetchError{Kind::kOther, st.error(), status, {}};
      return false;
    }
    now.done += static_cast<int64_t>(piece.size());
    if ((now.total > 0 && now.done >= now.total) ||
        Clock::now() - lastReport >= kTransferReportEvery) {
      tell();
    }
    return true;
  };

  auto outcome = net::Perform(request, sink);
  if (!outcome) return failure(Kind::kOther, outcome.error(), 0);
  if (failed) return std::unexpected(std::move(*failed));
  if (takenAsComplete) return Transferred{status, now};
  if (outcome->error) {
    // A stop before any answer is no sign of an unreachable server.
    const bool unreachable = !outcome->headReceived && !stop.stop_requested();
    return failure(unreachable ? Kind::kNoAnswer : Kind::kOther, *outcome->error,
                   outcome->headReceived ? status : 0);
  }
  if (!out.close()) {
    return failure(Kind::kOther, base::Errorf("close {}: {}", file, base::ErrnoText(errno)),
                   status);
  }
  tell();
  return Transferred{status, now};
}

std::expected<void, FetchError> Fetch(const std::string& url, const std::string& sha256,
                                      const std::string& file, const FetchCallback& progress,
                                      std::stop_token stop) {
  auto got = downloadFile(url, file, progress, stop);
  if (!got) return std::unexpected(std::move(got.error()));
  // A stop that came as the last bytes arrived: the file is complete and kept.
  if (stop.stop_requested()) return failure(Kind::kOther, Error("cancelled"), got->status);

  FetchProgress verifying = got->last;
  verifying.step = FetchProgress::Step::kVerify;
  if (progress) progress(verifying);
  auto actual = base::FileSHA256(file);
  if (!actual || *actual != sha256) {
    // Unreadable or not the file published: a later call starts afresh.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (!actual) return failure(Kind::kDigest, actual.error(), got->status);
    return failure(
        Kind::kDigest,
        base::Errorf("SHA256 mismatch:\n  expected: {}\n  actual:   {}", sha256, *actual),
        got->status, *actual);
  }
  return {};
}

}  // namespace kelvarion::downloader
