#include "manager/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kelvarion::manager {

base::Result<int> ParseLogLimitMiB(std::string_view text) {
  const std::string trimmed = base::TrimSpace(std::string(text));
  // Digits only: no sign, no fraction, no unit; at most five of them, so no overflow.
  const bool digits = !trimmed.empty() && trimmed.size() <= 5 &&
                      trimmed.find_first_not_of("0123456789") == std::string::npos;
  const int mib = digits ? std::stoi(trimmed) : 0;
  if (mib < 1 || mib > kMaxLogLimitMiB) {
    return base::Fail(
        fmt::format("the log limit must be a whole number of MiB from 1 to {}, not {}",
                    kMaxLogLimitMiB, base::Quote(text)));
  }
  return mib;
}

namespace {

namespace fs = std::filesystem;

std::vector<std::string> logPaths(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (base::ToLower(it->path().filename().string()).ends_with(".log"))
      out.push_back(it->path().string());
  }
  return out;
}

base::Status failure(const std::string& what, const std::string& path) {
  return base::Fail(fmt::format("{} {}: {}", what, path, base::ErrnoText(errno)));
}

// Where the older file's copy of the first `size` bytes of a log begins: at most `keep`
// bytes before their end, at the start of a line when one begins there. A log that grew
// while nothing trimmed it (no program of ours running) thus leaves an older file no larger
// than the limit, holding its newest lines.
off_t keptFrom(const base::Fd& from, off_t size, off_t keep) {
  if (size <= keep) return 0;
  const off_t start = size - keep;
  std::string buf(static_cast<size_t>(std::min<off_t>(keep, 64 * 1024)), '\0');
  // Whether the byte before `start` ends a line decides whether `start` begins one.
  const ssize_t n = ::pread(from.get(), buf.data(), buf.size(), start - 1);
  if (n <= 0) return start;
  const auto newline = std::string_view(buf.data(), static_cast<size_t>(n)).find('\n');
  return newline == std::string_view::npos ? start : start + static_cast<off_t>(newline);
}

// Copies the newest of the first `size` bytes of `from` (see keptFrom) into a new `to`
// (written beside it, then put in place), then empties `from`.
base::Status rotate(const base::Fd& from, const std::string& path, off_t size, off_t keep) {
  const std::string older = OlderLog(path);
  const std::string building = older + ".new";
  base::Fd to(::open(building.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!to.valid()) return failure("create", building);
  std::string buf(256 * 1024, '\0');
  for (off_t at = keptFrom(from, size, keep); at < size;) {
    const ssize_t n = ::pread(from.get(), buf.data(),
                              static_cast<size_t>(std::min<off_t>(size - at, buf.size())), at);
    if (n <= 0) break;  // emptied meanwhile: what was read is kept
    if (!base::WriteAll(to.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) {
      const base::Status st = failure("write", building);
      ::unlink(building.c_str());
      return st;
    }
    at += n;
  }
  if (::close(to.release()) != 0 || ::rename(building.c_str(), older.c_str()) != 0) {
    const base::Status st = failure("write", older);
    ::unlink(building.c_str());
    return st;
  }
  if (::ftruncate(from.get(), 0) != 0) return failure("empty", path);
  return base::Ok();
}

}  // namespace

std::string OlderLog(const std::string& logPath) { return logPath + ".1"; }

base::Status TrimLogs(const std::string& logDir, int64_t limitBytes) {
  base::Status first = base::Ok();
  for (const std::string& path : logPaths(logDir)) {
    // Opened for writing without truncating: the same file the server appends to.
    const base::Fd f(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size <= limitBytes) continue;
    if (auto done = rotate(f, path, st.st_size, limitBytes); !done && first) first = done;
  }
  return first;
}

base::Status ClearLogs(const std::string& logDir) {
  base::Status first = base::Ok();
  for (const std::string& path : logPaths(logDir)) {
    const base::Fd f(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.valid() || ::ftruncate(f.get(), 0) != 0) {
      if (first) first = failure("empty", path);
      continue;
    }
    if (::unlink(OlderLog(path).c_str()) != 0 && errno != ENOENT && first)
      first = failure("remove", OlderLog(path));
  }
  return first;
}

}  // namespace kelvarion::manager
