// Download: an engine archive fetched, verified and unpacked into place.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "downloader/internal.h"

namespace kelvarion::downloader {
namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Status;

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

// The format is chosen from the URL's ending, case-insensitively. For example, ".../PG.ZIP" is a
// zip, while ".tar.gz" or any other ending is treated as tar.gz. The URL is taken by value because
// it is lowercased in place.
bool isZipAddress(std::string url) {
  std::ranges::transform(url, url.begin(), [](unsigned char c) { return std::tolower(c); });
  return url.ends_with(".zip");
}

}  // namespace

void report(const Progress& progress, std::string_view phase, int64_t done, int64_t total,
            std::string message, double percent) {
  // With no callback, reports are dropped. Engine and Version are left empty here.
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
  // O_CLOEXEC is always added, so processes started later do not inherit the descriptor.
  base::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  if (auto st = base::WriteAll(fd, data); !st) return Fail(base::Wrap(st.error(), "write " + path));
  return base::Ok();
}

Status unpackArchive(const std::string& archive, const std::string& unpack, bool zip,
                     const Progress& progress) {
  if (zip) {
    // Lifting the zip's single top folder is best effort: its result is ignored, and the unpack
    // still succeeds.
    if (auto st = extractZip(archive, unpack, progress); !st) return st;
    (void)flattenSingleTop(unpack);
    return base::Ok();
  }
  // Tar links come back as pending entries and are placed only after the final layout is settled.
  auto links = unpackTarGz(archive, unpack, progress);
  if (!links) return Fail(links.error());
  // A top-level "bin" link keeps the layout as it is, as a "bin" folder does.
  const bool binLink =
      std::ranges::any_of(*links, [](const PendingLink& l) { return fs::path(l.path) == "bin"; });
  // A top-level bin link is treated as having no top folder (""), so nothing is flattened.
  const auto top = binLink ? base::Result<std::string>("") : flattenSingleTop(unpack);
  if (top && !top->empty()) {
    for (PendingLink& link : *links) {
      // Link paths were recorded before flattening, so one under the lifted top is rebased. For
      // example, "pg-16/bin/psql" with top "pg-16" becomes "bin/psql". A path outside the top, or
      // one lexically_relative cannot express, is left unchanged.
      const fs::path rel = fs::path(link.path).lexically_relative(*top);
      if (!rel.empty() && *rel.begin() != "..") link.path = rel.string();
    }
  }
  placeLinks(unpack, *links);
  return base::Ok();
}

Status Download(const std::string& url, const std::string& sha256, const std::string& dest,
                const Progress& progress, std::stop_token stop) {
  // An installed destination means no download, no progress reports and success.
  if (alreadyInstalled(dest)) return base::Ok();
  // The scratch paths sit beside dest, so the rename at the end moves a finished tree into place
  // in one step.
  const std::string archive = dest + ".download";
  const std::string unpack = dest + ".extracting";
  std::error_code ec;

  report(progress, "downloading", 0, 0, "Starting download...", 0);
  auto fetched = Fetch(
      url, sha256, archive,
      [&](const FetchProgress& p) {
        if (p.step == FetchProgress::Step::kVerify) {
          report(progress, "verifying", 0, 0, "Verifying checksum...", 100);
          return;
        }
        const double percent =
            p.total >= 1 ? static_cast<double>(p.done) / static_cast<double>(p.total) * 100 : 0;
        report(progress, "downloading", p.done, p.total,
               fmt::format("Downloading {:.0f}%", percent), percent);
      },
      stop);
  if (!fetched) {
    const FetchError& failed = fetched.error();
    // A digest mismatch is worded as an integrity failure, and every other fetch failure as a
    // download failure.
    return Fail(base::Wrap(failed.error, failed.kind == FetchError::Kind::kDigest
                                             ? "integrity check failed"
                                             : "download"));
  }

  report(progress, "extracting", 0, 0, "Extracting files...", 100);
  // Leftovers of an earlier attempt are cleared so their files do not mix with this unpack.
  fs::remove_all(unpack, ec);
  if (auto made = base::MkdirAll(unpack, 0755); !made)
    return Fail(base::Wrap(made.error(), "mkdir extract"));
  const bool zip = isZipAddress(url);
  if (auto st = unpackArchive(archive, unpack, zip, progress); !st) {
    // The half-unpacked folder is removed, while the downloaded archive stays on disk.
    fs::remove_all(unpack, ec);
    return Fail(base::Wrap(st.error(), zip ? "extract zip" : "extract tar.gz"));
  }
  // rename cannot replace a non-empty folder. alreadyInstalled has already removed an empty dest,
  // and returned early for a full one.
  if (::rename(unpack.c_str(), dest.c_str()) != 0) {
    const Error err = base::Errorf("rename {} {}: {}", unpack, dest, base::ErrnoText(errno));
    fs::remove_all(unpack, ec);
    return Fail(base::Wrap(err, "finalize extraction"));
  }
  // The archive is deleted only after a successful move, and a failure to delete it is ignored.
  fs::remove(archive, ec);

  report(progress, "extracting", 0, 0, "Preparing binaries...", 100);
  return base::Ok();
}

}  // namespace kelvarion::downloader
