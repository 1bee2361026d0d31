// Turns one manifest entry (an archive address and its SHA-256 digest) into a ready
// folder of engine files.
//
// Around a destination folder D the downloader uses two siblings:
//   D.download    the archive; grows during the transfer and is kept after a failed or
//                 interrupted one so the next call resumes it with "Range: bytes=N-";
//                 deleted after a digest mismatch and after a successful install.
//   D.extracting  the unpack folder; made afresh before unpacking, renamed to D at the
//                 end, removed when unpacking or the rename fails.
// The digest is always checked before anything is unpacked, and every archive entry
// stays inside the unpack folder. An address ending in ".zip" (any case) is a zip
// archive; any other is a gzip-compressed tar. file:// addresses are read from disk.
//
// Threads: Download runs start to end on the caller's thread and calls the progress
// callback there. It keeps no state and takes no lock. Another thread may stop it through
// `stop`: the transfer ends within about a second (the archive so far is kept, so a later
// call resumes it) and no later phase begins; the failure then reads "download: cancelled".
// REQUIRES: no two calls work on the same destination at the same time (the manager
// downloads each engine version in one task only).
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::downloader {

// Receives each progress report: Phase "downloading", "verifying" or "extracting";
// during the transfer BytesDone/BytesTotal count bytes (total -1 when the server
// announces no length), while unpacking they count files. Transfer reports come at most
// every 80 ms, unpacking reports at most every 100 ms.
using Progress = std::function<void(const domain::DownloadProgress&)>;

// Downloads `url` next to `dest`, checks its SHA-256 digest against `sha256` (exact
// lower-case hex), unpacks it and moves it into place as `dest`. A `dest` folder that
// already holds anything is taken as installed: success at once, no request, no report.
// `progress` may be empty. Failures read "download: ...", "integrity check failed: ...",
// "mkdir extract: ...", "extract zip: ...", "extract tar.gz: ..." or
// "finalize extraction: ...".
[[nodiscard]] base::Status Download(const std::string& url, const std::string& sha256,
                                    const std::string& dest, const Progress& progress,
                                    std::stop_token stop = {});

// What an archive that is not an engine's may unpack to.
struct UnpackLimits {
  int64_t bytes = 0;    // file bytes in all, holes of sparse files included
  int64_t entries = 0;  // files, folders and links
};

// Unpacks the gzip-compressed tar `archive` into the existing, empty `folder` with the
// confinement of an engine archive: every entry stays inside `folder`, no file is written
// through a link, and links that would lead outside are dropped (with a WARN line). Beyond
// `limits` it fails with "archive unpacks to more than the allowed size". Reports
// ("extracting", files done, 0, ...) at most every 100 ms; `progress` may be empty.
// Folders are made with mode 0755, files keep their permission bits.
[[nodiscard]] base::Status UnpackTarGz(const std::string& archive, const std::string& folder,
                                       const UnpackLimits& limits, const Progress& progress);

}  // namespace kelvarion::downloader
