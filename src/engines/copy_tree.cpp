#include "engines/copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "engines/support.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// "<what> <path>: <errno text>", as a failure any Result can return.
std::unexpected<base::Error> failErrno(std::string_view what, const std::string& path) {
  return base::Fail(fmt::format("{} {}: {}", what, path, base::ErrnoText(errno)));
}

// The kernel copies at most this much per call, so that a large file reports progress.
constexpr size_t kChunk = size_t{64} << 20;
constexpr auto kReportEvery = std::chrono::milliseconds(100);

// Copies what `in` has left from its current offset on with read and write.
base::Status plainCopy(int in, int out, const std::string& to,
                       const std::function<void(int64_t)>& added) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return base::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read for", to);
    }
    if (auto st = base::WriteAll(out, {buffer, static_cast<size_t>(n)}); !st)
      return base::Fail(base::Wrap(st.error(), "write " + to));
    added(n);
  }
}

// The process's file mode creation mask, read without changing it (umask() would, for
// every thread). All bits when it cannot be read: then every copy is given its mode.
mode_t currentUmask() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 07777;
  const size_t at = status->find("\nUmask:");
  if (at == std::string::npos) return 07777;
  unsigned mask = 07777;
  if (std::sscanf(status->c_str() + at, "\nUmask: %o", &mask) != 1) return 07777;
  return static_cast<mode_t>(mask);
}

// A tree's copy: folders are made while the source is walked, files are copied afterwards
// by a few threads at once, folders get their own modes last.
class TreeCopy {
 public:
  explicit TreeCopy(CopyProgress progress = {}) : progress_(std::move(progress)) {}

  // Walks the source, adding what it holds to `size`; with a destination, makes its
  // folders and links and notes its files.
  base::Status walk(const std::string& from, const std::string& to, TreeSize& size) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), &::closedir);
    if (!dir) return failErrno("open folder", from);
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return failErrno("read folder", from);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string src = PathIn(from, name);
      const std::string dst = to.empty() ? "" : PathIn(to, name);
      struct stat st {};
      if (::lstat(src.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone since the folder was read
        return failErrno("stat", src);
      }
      ++size.entries;
      if (S_ISDIR(st.st_mode)) {
        // Filled first with the owner's full rights, given its own mode last (it may deny
        // writing into it).
        if (!dst.empty() && ::mkdir(dst.c_str(), 0700) != 0) return failErrno("mkdir", dst);
        if (auto sub = walk(src, dst, size); !sub) return sub;
        if (!dst.empty()) folders_.push_back({dst, st.st_mode & 07777});
      } else if (S_ISREG(st.st_mode)) {
        size.bytes += st.st_size;
        if (!dst.empty()) files_.push_back({src, dst, st.st_mode & 07777});
      } else if (S_ISLNK(st.st_mode)) {
        if (dst.empty()) continue;
        std::error_code ec;
        const fs::path target = fs::read_symlink(src, ec);
        if (ec || ::symlink(target.c_str(), dst.c_str()) != 0) return failErrno("link", dst);
      } else {
        return base::Fail(fmt::format("copy {}: not a file, folder or link", src));
      }
    }
    return base::Ok();
  }

  // Copies the noted files, then gives the folders their modes (deepest first, as noted).
  base::Status finish(int64_t totalBytes) {
    umask_ = currentUmask();
    total_ = totalBytes;
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < std::min(workers, files_.size()); ++i) {
      try {
        threads.emplace_back([this] { copyFiles(); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the others take its share
      }
    }
    copyFiles();
    for (std::jthread& t : threads) t.join();
    if (failure_) return base::Fail(*failure_);
    for (const Folder& f : folders_) {
      if (::chmod(f.path.c_str(), f.mode) != 0) return failErrno("chmod", f.path);
    }
    if (progress_) progress_(done_.load(), total_);
    return base::Ok();
  }

 private:
  static constexpr size_t kMaxWorkers = 4;
  struct File {
    std::string from, to;
    mode_t mode;
  };
  struct Folder {
    std::string path;
    mode_t mode;
  };

  // Takes the next file until none is left or a copy failed; the first failure is kept.
  void copyFiles() {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= files_.size() || failed_.load()) return;
      if (auto copied = copyFile(files_[i]); !copied) {
        std::lock_guard lock(mu_);
        if (!failed_.exchange(true)) failure_ = copied.error();
        return;
      }
    }
  }

  // Counts copied bytes and reports them now and then.
  void added(int64_t bytes) {
    done_.fetch_add(bytes);
    if (!progress_) return;
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || Clock::now() - lastReport_ < kReportEvery) return;
    lastReport_ = Clock::now();
    progress_(done_.load(), total_);  // read under the lock: reports never go back
  }

  base::Status copyFile(const File& f) {
    base::Fd in(::open(f.from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) {
      if (errno == ENOENT) return base::Ok();  // gone since the folder was read
      return failErrno("open", f.from);
    }
    base::Fd out(::open(f.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.mode & 0777));
    if (!out.valid()) return failErrno("create", f.to);
    const auto count = [this](int64_t n) { added(n); };
    // Shared extents where the file system has them; asked once, as the whole tree lies on
    // one file system.
    if (!cloneUnsupported_.load(std::memory_order_relaxed)) {
      if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
        struct stat st {};
        if (::fstat(in.get(), &st) == 0) count(st.st_size);
        return close(out, f);
      }
      cloneUnsupported_ = true;
    }
    // The kernel copies, or, where it cannot between these two files, read and write do.
    for (;;) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kChunk, 0);
      if (n == 0) break;
      if (n > 0) {
        count(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return failErrno("copy to", f.to);
      if (auto copied = plainCopy(in.get(), out.get(), f.to, count); !copied) return copied;
      break;
    }
    return close(out, f);
  }

  // The creation's mode lost the bits the mask takes, and never holds the special ones.
  base::Status close(base::Fd& out, const File& f) const {
    if ((f.mode & (umask_ | 07000)) != 0 && ::fchmod(out.get(), f.mode) != 0)
      return failErrno("chmod", f.to);
    if (::close(out.release()) != 0) return failErrno("write", f.to);
    return base::Ok();
  }

  CopyProgress progress_;
  std::vector<File> files_;
  std::vector<Folder> folders_;
  mode_t umask_ = 07777;
  int64_t total_ = 0;
  std::atomic<int64_t> done_{0};
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> cloneUnsupported_{false};
  std::mutex mu_;  // guards failure_, lastReport_ and the progress calls
  Clock::time_point lastReport_{};
  std::optional<base::Error> failure_;
};

}  // namespace

base::Result<TreeSize> MeasureTree(const std::string& dir) {
  TreeSize size;
  if (auto walked = TreeCopy().walk(dir, "", size); !walked) return base::Fail(walked.error());
  return size;
}

base::Result<TreeSize> CopyTree(const std::string& from, const std::string& to,
                                const CopyProgress& progress) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return failErrno("stat", from);
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("copy {}: not a folder", from));
  if (::mkdir(to.c_str(), 0700) != 0) return failErrno("mkdir", to);
  TreeSize size;
  TreeCopy copy(progress);
  if (auto walked = copy.walk(from, to, size); !walked) return base::Fail(walked.error());
  if (auto copied = copy.finish(size.bytes); !copied) return base::Fail(copied.error());
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return failErrno("chmod", to);
  return size;
}

}  // namespace kelvarion::engines
