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
// The transfer and the digest check are Fetch, which the updater uses for its installer
// as well: one resumable, verified download of a file for the whole program.
//
// Threads: Fetch and Download run start to end on the caller's thread and call the
// progress callback there. They keep no state and take no lock. Another thread may stop
// them through `stop`: the transfer ends within about a second (the file so far is kept,
// so a later call resumes it) and no later phase begins; Download's failure then reads
// "download: cancelled".
// REQUIRES: no two calls work on the same destination (or file) at the same time (the
// manager downloads each engine version in one task only, the updater one installer).
#pragma once

#include <cstdint>
#include <expected>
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

// How far a Fetch has come.
struct FetchProgress {
  enum class Step { kTransfer, kVerify };
  Step step = Step::kTransfer;
  int64_t done = 0;      // bytes in the file, a resumed part included
  int64_t total = -1;    // the whole file's size as the answer announced it; -1 when unknown
  int64_t received = 0;  // of `done`, the bytes this call's answer brought (0 before its body)
};
using FetchCallback = std::function<void(const FetchProgress&)>;

// Why a Fetch failed. `error` says it in the downloader's words (the texts at Fetch);
// the other fields let a caller word it in its own.
struct FetchError {
  enum class Kind {
    kNoAnswer,  // no answer came: refused connection, unknown host, time-out before a head
    kStatus,    // the answer's status is none a transfer accepts; the file is untouched
    kDigest,    // the file does not verify (or cannot be read to); it was deleted
    kOther,     // a malformed address, a transfer broken off or stopped, a file not written
  };
  Kind kind = Kind::kOther;
  base::Error error{""};
  long status = 0;     // the status answered (file:// counts as 200); 0 when no answer came
  std::string digest;  // kDigest: the file's SHA-256, lower-case hex
};

// Transfers `url` into `file` and checks the file's SHA-256 digest against `sha256`
// (exact lower-case hex; an empty one never matches). A `file` that exists is resumed:
// asked for with "Range: bytes=<its size>-" and appended to on a 206 answer; a 200 answer
// (or a 206 to a request without a range, or any file:// address) rewrites it from its
// start; a 416 answer to a resume (the server has nothing past the file's end) leaves it
// as it is, taken as complete, for the digest check to judge: a mismatch then carries
// status 416, so that a caller may ask once more for the whole file. Any other status
// fails with kStatus and leaves the file as it was. A transfer that breaks off or is
// stopped keeps the file for the next call to resume; a mismatch deletes it.
//
// `progress` (may be empty) sees kTransfer reports once before an accepted body, at most
// every 80 ms while it arrives (and whenever the announced total is reached) and once at
// its end, then one kVerify report (done: the file's size) before the digest is computed.
// A 416 answer brings no kTransfer report. A stop asked for at any point before the
// kVerify report ends the call without the check.
//
// Failure texts: "binary archive not found (HTTP 404). URL: <url>", "access denied
// downloading archive (HTTP 401|403). URL: <url>", "download server returned HTTP <n>.
// URL: <url>", "SHA256 mismatch:\n  expected: <sha256>\n  actual:   <digest>",
// "cancelled", "open|write|close <file>: <reason>", or the transport's own text.
[[nodiscard]] std::expected<void, FetchError> Fetch(const std::string& url,
                                                    const std::string& sha256,
                                                    const std::string& file,
                                                    const FetchCallback& progress,
                                                    std::stop_token stop = {});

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
