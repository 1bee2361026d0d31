// The steps of Download, for the package itself and its tests; not for other packages.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "downloader/downloader.h"

namespace kelvarion::downloader {

// Size of the one buffer an archive streams through, on the wire and on disk.
inline constexpr size_t kBufferSize = 64 * 1024;
inline constexpr std::chrono::milliseconds kTransferReportEvery{80};
inline constexpr std::chrono::milliseconds kUnpackReportEvery{100};

// Called with the bytes done and the expected total (-1 when unknown).
using ByteCallback = std::function<void(int64_t done, int64_t total)>;

// Sends one report when `progress` is set.
void report(const Progress& progress, std::string_view phase, int64_t done, int64_t total,
            std::string message, double percent);

// Fetches `url` into `file`, resuming from the file's size with "Range: bytes=N-". A 416
// answer leaves the file as it is and succeeds (the digest check decides); 404, 401/403
// and any status but 200/206 fail; a 200 (or a 206 to an unranged request) rewrites the
// file from its start. `onBytes` runs once before the body, at most every 80 ms while it
// arrives (and whenever the announced total is reached), and once at its end.
[[nodiscard]] base::Status downloadFile(const std::string& url, const std::string& file,
                                        const ByteCallback& onBytes);

// Hashes `file` and compares the lower-case hex digest with `expected` byte for byte.
[[nodiscard]] base::Status verifySHA256(const std::string& file, const std::string& expected);

// Where the entry `name` goes inside `folder`, or "" when it must be skipped. ".." elements
// never climb above `folder`.
[[nodiscard]] std::string sanitizePath(const std::string& folder, const std::string& name);

// Unpack `archive` into the existing `folder`, reporting ("extracting", files done, files
// total, ...) at most every 100 ms. Zip entries become folders and files only; tar.gz
// also makes symbolic links that stay inside `folder` and skips every other kind.
[[nodiscard]] base::Status extractZip(const std::string& archive, const std::string& folder,
                                      const Progress& progress);
[[nodiscard]] base::Status extractTarGz(const std::string& archive, const std::string& folder,
                                        const Progress& progress);

// When `dir` has no "bin" and exactly one folder that is not hidden and not "__MACOSX",
// moves that folder's entries up into `dir` and removes it.
[[nodiscard]] base::Status normalizeExtractedDir(const std::string& dir);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and tells whether the close (the last chance for a write error) worked.
  [[nodiscard]] bool close() { return ::close(release()) == 0; }

 private:
  int fd_;
};

// open(2) with the error as "open <path>: <reason>".
[[nodiscard]] base::Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);
// Creates `path` and its missing parents with permission bits 0755; an existing folder
// is no failure. Fails as "mkdir <path>: <reason>".
[[nodiscard]] base::Status makeDirs(const std::string& path);
// Writes all of `data`, as "write <path>: <reason>" on failure.
[[nodiscard]] base::Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace kelvarion::downloader
