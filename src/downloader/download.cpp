#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/files.h"
#include "downloader/internal.h"
#include "net/http.h"
#include "version/version.h"

namespace kelvarion::downloader {
namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// A destination that holds anything counts as installed. An empty one is removed so the
// final rename can take its place; one that cannot be read (usually: missing) is no
// obstacle either.
bool alreadyInstalled(const std::string& dest) {
  std::error_code ec;
  fs::directory_iterator it(dest, ec);
  if (ec) return false;
  if (it != fs::directory_iterator()) return true;
  fs::remove(dest, ec);
  return false;
}

bool isZipAddress(std::string url) {
  std::ranges::transform(url, url.begin(), [](unsigned char c) { return std::tolower(c); });
  return url.ends_with(".zip");
}

Error statusError(long status, const std::string& url) {
  if (status == 404) return base::Errorf("binary archive not found (HTTP 404). URL: {}", url);
  if (status == 401 || status == 403) {
    return base::Errorf("access denied downloading archive (HTTP {}). URL: {}", status, url);
  }
  return base::Errorf("download server returned HTTP {}. URL: {}", status, url);
}

}  // namespace

void report(const Progress& progress, std::string_view phase, int64_t done, int64_t total,
            std::string message, double percent) {
  if (!progress) return;
  domain::DownloadProgress p;
  p.Phase = std::string(phase);
  p.BytesDone = done;
  p.BytesTotal = total;
  p.Message = std::move(message);
  p.Percent = percent;
  progress(p);
}

base::Result<base::Fd> openFile(const std::string& path, int flags, mode_t mode) {
  base::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  if (auto st = base::WriteAll(fd, data); !st) return Fail(base::Wrap(st.error(), "write " + path));
  return base::Ok();
}

Status downloadFile(const std::string& url, const std::string& file, const ByteCallback& onBytes,
                    std::stop_token stop) {
  int64_t offset = 0;
  if (struct stat st{}; ::stat(file.c_str(), &st) == 0) offset = st.st_size;

  net::Request request(url, net::ProductHeaders(version::UserAgent()));
  if (offset > 0) request.rangeFrom = offset;
  request.bufferSize = kBufferSize;
  request.stop = std::move(stop);

  base::Fd out;
  std::optional<Error> failure;
  bool takenAsComplete = false;
  int64_t done = 0;
  int64_t total = -1;
  Clock::time_point lastReport;
  const auto tell = [&] {
    if (onBytes) onBytes(done, total);
    lastReport = Clock::now();
  };

  net::Sink sink;
  sink.onHead = [&](const net::ResponseHead& head) {
    // file:// has no status: it is read from its first byte like a 200 answer.
    const long status = head.isFile ? 200 : head.status;
    if (status == 416) {
      takenAsComplete = true;  // the digest check that follows decides
      return false;
    }
    if (status != 200 && status != 206) {
      failure = statusError(status, url);
      return false;
    }
    // A server that ignores the range answers 200: the file starts over.
    const bool append = status == 206 && offset > 0;
    auto fd = openFile(file, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (!fd) {
      failure = fd.error();
      return false;
    }
    out = std::move(*fd);
    if (!append) offset = 0;
    // An unannounced length leaves the total unknown (-1), also when resuming.
    total = head.contentLength < 0 ? -1 : head.contentLength + offset;
    done = offset;
    tell();
    return true;
  };
  sink.onData = [&](std::string_view piece) {
    if (auto st = writeAll(out.get(), piece, file); !st) {
      failure = st.error();
      return false;
    }
    done += static_cast<int64_t>(piece.size());
    if ((total > 0 && done >= total) || Clock::now() - lastReport >= kTransferReportEvery) tell();
    return true;
  };

  auto outcome = net::Perform(request, sink);
  if (!outcome) return Fail(outcome.error());
  if (failure) return Fail(*failure);
  if (takenAsComplete) return base::Ok();
  if (outcome->error) return Fail(*outcome->error);
  if (!out.close()) return Fail(fmt::format("close {}: {}", file, base::ErrnoText(errno)));
  tell();
  return base::Ok();
}

Status verifySHA256(const std::string& file, const std::string& expected) {
  auto actual = base::FileSHA256(file);
  if (!actual) return Fail(actual.error());
  if (*actual != expected) {
    return Fail(fmt::format("SHA256 mismatch:\n  expected: {}\n  actual:   {}", expected, *actual));
  }
  return base::Ok();
}

Status unpackArchive(const std::string& archive, const std::string& unpack, bool zip,
                     const Progress& progress) {
  if (zip) {
    if (auto st = extractZip(archive, unpack, progress); !st) return st;
    (void)flattenSingleTop(unpack);
    return base::Ok();
  }
  auto links = unpackTarGz(archive, unpack, progress);
  if (!links) return Fail(links.error());
  // A top-level "bin" link keeps the layout as it is, as a "bin" folder does.
  const bool binLink =
      std::ranges::any_of(*links, [](const PendingLink& l) { return fs::path(l.path) == "bin"; });
  const auto top = binLink ? base::Result<std::string>("") : flattenSingleTop(unpack);
  if (top && !top->empty()) {
    for (PendingLink& link : *links) {
      const fs::path rel = fs::path(link.path).lexically_relative(*top);
      if (!rel.empty() && *rel.begin() != "..") link.path = rel.string();
    }
  }
  placeLinks(unpack, *links);
  return base::Ok();
}

Status Download(const std::string& url, const std::string& sha256, const std::string& dest,
                const Progress& progress, std::stop_token stop) {
  if (alreadyInstalled(dest)) return base::Ok();
  const std::string archive = dest + ".download";
  const std::string unpack = dest + ".extracting";
  std::error_code ec;

  report(progress, "downloading", 0, 0, "Starting download...", 0);
  auto fetched = downloadFile(
      url, archive,
      [&](int64_t done, int64_t total) {
        const double percent =
            total >= 1 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
        report(progress, "downloading", done, total, fmt::format("Downloading {:.0f}%", percent),
               percent);
      },
      stop);
  if (!fetched) return Fail(base::Wrap(fetched.error(), "download"));
  // A stop that came as the last bytes arrived: the archive is complete and kept.
  if (stop.stop_requested()) return Fail("download: cancelled");

  report(progress, "verifying", 0, 0, "Verifying checksum...", 100);
  if (auto verified = verifySHA256(archive, sha256); !verified) {
    fs::remove(archive, ec);
    return Fail(base::Wrap(verified.error(), "integrity check failed"));
  }

  report(progress, "extracting", 0, 0, "Extracting files...", 100);
  fs::remove_all(unpack, ec);
  if (auto made = base::MkdirAll(unpack, 0755); !made)
    return Fail(base::Wrap(made.error(), "mkdir extract"));
  const bool zip = isZipAddress(url);
  if (auto st = unpackArchive(archive, unpack, zip, progress); !st) {
    fs::remove_all(unpack, ec);
    return Fail(base::Wrap(st.error(), zip ? "extract zip" : "extract tar.gz"));
  }
  if (::rename(unpack.c_str(), dest.c_str()) != 0) {
    const Error err = base::Errorf("rename {} {}: {}", unpack, dest, base::ErrnoText(errno));
    fs::remove_all(unpack, ec);
    return Fail(base::Wrap(err, "finalize extraction"));
  }
  fs::remove(archive, ec);

  report(progress, "extracting", 0, 0, "Preparing binaries...", 100);
  return base::Ok();
}

}  // namespace kelvarion::downloader
