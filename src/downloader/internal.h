// The steps of Download, for the package itself and its tests; not for other packages.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "downloader/downloader.h"

namespace kelvarion::downloader {

// Size of the one buffer an archive streams through, on the wire and on disk.
inline constexpr size_t kBufferSize = 64 * 1024;
inline constexpr std::chrono::milliseconds kTransferReportEvery{80};
inline constexpr std::chrono::milliseconds kUnpackReportEvery{100};

// Sends one report when `progress` is set.
void report(const Progress& progress, std::string_view phase, int64_t done, int64_t total,
            std::string message, double percent);

// What the transfer step of Fetch did to the file.
struct Transferred {
  long status = 0;     // 200 (also for file://) or 206; 416 when the file was left as it was
  FetchProgress last;  // the file as the transfer left it, as its last report would say
};

// The transfer step of Fetch, with its rules for resuming and statuses, its kTransfer
// reports and its errors; no digest check and no stop check after the last byte.
[[nodiscard]] std::expected<Transferred, FetchError> downloadFile(const std::string& url,
                                                                  const std::string& file,
                                                                  const FetchCallback& onBytes,
                                                                  std::stop_token stop = {});

// Where the entry `name` goes inside `folder`, or "" when it must be skipped. ".." elements
// never climb above `folder`.
[[nodiscard]] std::string sanitizePath(const std::string& folder, const std::string& name);

// What one archive may unpack to: at most 64 times its own size and at most 8 GiB, in at
// most 200,000 entries. Beyond either the unpack fails with kTooLarge.
inline constexpr int64_t kMaxExpansion = 64;
inline constexpr int64_t kMaxUnpackedBytes = int64_t{8} << 30;
inline constexpr int64_t kMaxEntries = 200000;
inline constexpr std::string_view kTooLarge = "archive unpacks to more than the allowed size";

// A symbolic link of a tar archive, made only after every file is in place (and the single
// top folder flattened), so that no file is ever written through a link and each link is
// judged by where it leads in the final layout. `path` is relative to the unpack folder.
struct PendingLink {
  std::string path;
  std::string text;
};

// Unpack `archive` into the existing, empty `folder`, reporting ("extracting", files done,
// files total, ...) at most every 100 ms. Zip entries become folders and files only. A tar
// archive's files, folders and hard links (to files unpacked before them) are made;
// its symbolic links are returned, not made; other kinds are skipped. No entry lands
// outside `folder`.
[[nodiscard]] base::Status extractZip(const std::string& archive, const std::string& folder,
                                      const Progress& progress);
// `limits` replaces the archive's budget when given.
[[nodiscard]] base::Result<std::vector<PendingLink>> unpackTarGz(
    const std::string& archive, const std::string& folder, const Progress& progress,
    const UnpackLimits* limits = nullptr);
// unpackTarGz followed by placeLinks, without flattening.
[[nodiscard]] base::Status extractTarGz(const std::string& archive, const std::string& folder,
                                        const Progress& progress);

// The unpack step of Download: unpacks into the empty `folder`, flattens a single top
// folder and only then makes the archive's links, so each is judged in the layout the
// engine folder will have. A failed flattening leaves the files as unpacked.
[[nodiscard]] base::Status unpackArchive(const std::string& archive, const std::string& folder,
                                         bool zip, const Progress& progress);

// Makes the links in `folder`, then removes, with a WARN line naming it, each link that
// leads outside `folder` (lexically or once every link is followed, through chains), that
// would have to be made through another link, or whose place is taken.
void placeLinks(const std::string& folder, const std::vector<PendingLink>& links);

// When `dir` has no "bin" and exactly one folder that is not hidden and not "__MACOSX",
// moves that folder's entries up into `dir` and removes it; gives that folder's name, or
// "" when nothing moved.
[[nodiscard]] base::Result<std::string> flattenSingleTop(const std::string& dir);
[[nodiscard]] base::Status normalizeExtractedDir(const std::string& dir);

// open(2) with the error as "open <path>: <reason>".
[[nodiscard]] base::Result<base::Fd> openFile(const std::string& path, int flags, mode_t mode = 0);
// Writes all of `data`, as "write <path>: <reason>" on failure.
[[nodiscard]] base::Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace kelvarion::downloader
