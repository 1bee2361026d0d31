#include "engines/template.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/uuid.h"
#include "engines/installations.h"
#include "engines/support.h"
#include "paths/paths.h"
#include "process/process.h"

namespace kelvarion::engines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemplates = ".templates";
constexpr std::string_view kBuildPrefix = ".build-";  // + <pid>-<random>: a build under way
constexpr std::string_view kStalePrefix = ".stale-";  // a discarded template being removed
constexpr std::string_view kMark = "complete";
constexpr std::string_view kData = "data";

// "<what> <path>: <errno text>", as a failure any Result can return.
std::unexpected<base::Error> failErrno(std::string_view what, const std::string& path) {
  return base::Fail(fmt::format("{} {}: {}", what, path, base::ErrnoText(errno)));
}

// Copies what `in` has left from its current offset on with read and write.
base::Status plainCopy(int in, int out, const std::string& to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return base::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read for", to);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failErrno("write", to);
      }
      done += w;
    }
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
// by a few threads at once (a data folder holds about a thousand small files, and making
// each costs more than its bytes do), folders get their own modes last.
class TreeCopy {
 public:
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
      if (::lstat(src.c_str(), &st) != 0) return failErrno("stat", src);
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
  base::Status finish() {
    umask_ = currentUmask();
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

  base::Status copyFile(const File& f) {
    base::Fd in(::open(f.from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return failErrno("open", f.from);
    base::Fd out(::open(f.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.mode & 0777));
    if (!out.valid()) return failErrno("create", f.to);
    // Shared extents where the file system has them; asked once, as the whole tree lies on
    // one file system.
    if (!cloneUnsupported_.load(std::memory_order_relaxed)) {
      if (::ioctl(out.get(), FICLONE, in.get()) == 0) return close(out, f);
      cloneUnsupported_ = true;
    }
    // The kernel copies, or, where it cannot between these two files, read and write do.
    for (;;) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n == 0) break;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return failErrno("copy to", f.to);
      if (auto copied = plainCopy(in.get(), out.get(), f.to); !copied) return copied;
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

  std::vector<File> files_;
  std::vector<Folder> folders_;
  mode_t umask_ = 07777;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> cloneUnsupported_{false};
  std::mutex mu_;  // guards failure_
  std::optional<base::Error> failure_;
};

// Walks the folder `from`, adding what it holds to `size`.
base::Status measure(const std::string& from, TreeSize& size) {
  return TreeCopy().walk(from, "", size);
}

// The digest of a server executable, computed once per file version in this process.
base::Result<std::string> serverDigest(const std::string& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return failErrno("stat", exe);
  struct Seen {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    std::string digest;
  };
  static std::mutex mu;
  static std::map<std::string, Seen> seen;
  const int64_t mtimeNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mu);
    if (auto it = seen.find(exe); it != seen.end() && it->second.dev == st.st_dev &&
                                  it->second.ino == st.st_ino && it->second.size == st.st_size &&
                                  it->second.mtimeNs == mtimeNs) {
      return it->second.digest;
    }
  }
  auto digest = base::FileSHA256(exe);
  if (!digest) return base::Fail(digest.error());
  std::lock_guard lock(mu);
  seen[exe] = Seen{st.st_dev, st.st_ino, st.st_size, mtimeNs, *digest};
  return digest;
}

struct Mark {
  std::string digest;
  TreeSize size;
};

std::string markText(const Mark& m) {
  return fmt::format("server-sha256 {}\nentries {}\nbytes {}\n", m.digest, m.size.entries,
                     m.size.bytes);
}

std::optional<Mark> readMark(const std::string& dir) {
  auto text = base::ReadFile(PathIn(dir, kMark));
  if (!text) return std::nullopt;
  Mark m;
  char digest[65] = {};
  long long entries = -1, bytes = -1;
  if (std::sscanf(text->c_str(), "server-sha256 %64s\nentries %lld\nbytes %lld\n", digest, &entries,
                  &bytes) != 3 ||
      entries < 0 || bytes < 0) {
    return std::nullopt;
  }
  return Mark{digest, {entries, bytes}};
}

// Moves a template out of its place (a creation copying it at the same time keeps its
// open files), then removes it.
void discard(const std::string& dir) {
  const std::string aside = PathIn(DirOf(dir), std::string(kStalePrefix) + base::NewUUID());
  std::error_code ec;
  if (::rename(dir.c_str(), aside.c_str()) == 0) fs::remove_all(aside, ec);
}

// Removes what builds cut short (their process gone) and discards left behind.
void removeAbandoned(const std::string& root, const std::string& engineDir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kBuildPrefix)) {
      int pid = 0;
      const char* first = name.data() + kBuildPrefix.size();
      std::from_chars(first, name.data() + name.size(), pid);
      if (pid <= 0 || process::Alive(pid)) continue;
      EndToolsOn(engineDir, entry.path().string());
    } else if (!name.starts_with(kStalePrefix)) {
      continue;
    }
    std::error_code rmEc;
    fs::remove_all(entry.path(), rmEc);
  }
}

// Where a data folder comes from: a template in place; this creation's own build, which
// becomes the data folder itself (its rename lost to a template that is no good); or, with
// no template folder to be made (a read-only engines folder), the tools run in place.
struct Source {
  enum Kind { kTemplate, kOwnBuild, kNoPlace };
  Kind kind = kTemplate;
  std::string dir;
  Mark mark;
};

base::Result<Source> ensureTemplate(const TemplateKey& key, const std::string& dir,
                                    const std::string& digest, mode_t dataMode,
                                    const BuildDataFolder& build) {
  if (auto m = readMark(dir); m && m->digest == digest) return Source{Source::kTemplate, dir, *m};
  const std::string root = DirOf(dir);
  if (!MkdirAll(root, 0755)) return Source{Source::kNoPlace, "", {}};
  removeAbandoned(root, EngineFolder(key.engine, key.version));
  const std::string building =
      PathIn(root, fmt::format("{}{}-{}", kBuildPrefix, ::getpid(), base::NewUUID()));
  const std::string data = PathIn(building, kData);
  std::error_code ec;
  if (::mkdir(building.c_str(), 0755) != 0) return Source{Source::kNoPlace, "", {}};
  if (::mkdir(data.c_str(), dataMode) != 0 || ::chmod(data.c_str(), dataMode) != 0) {
    auto failed = failErrno("mkdir", data);
    fs::remove_all(building, ec);
    return failed;
  }
  Mark mark{digest, {}};
  base::Status built = build(data);
  if (built) built = measure(data, mark.size);
  if (built) built = WriteTextFile(PathIn(building, kMark), markText(mark));
  if (!built) {
    fs::remove_all(building, ec);
    return base::Fail(built.error());
  }
  // Another creation may have placed a good one meanwhile; a bad one makes room.
  if (auto m = readMark(dir); m && m->digest == digest) {
    fs::remove_all(building, ec);
    return Source{Source::kTemplate, dir, *m};
  }
  if (Exists(dir)) discard(dir);
  if (::rename(building.c_str(), dir.c_str()) == 0) return Source{Source::kTemplate, dir, mark};
  if (auto m = readMark(dir); m && m->digest == digest) {
    fs::remove_all(building, ec);
    return Source{Source::kTemplate, dir, *m};
  }
  return Source{Source::kOwnBuild, building, mark};
}

std::string folderName(std::string_view settings) {
  std::string out;
  for (char c : settings.substr(0, 64)) {
    const bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+';
    out += ok ? c : '_';
  }
  return out.empty() || out == "." || out == ".." ? "default" : out;
}

base::Status buildInPlace(const std::string& dest, mode_t dataMode, const BuildDataFolder& build) {
  if (::mkdir(dest.c_str(), dataMode) != 0 || ::chmod(dest.c_str(), dataMode) != 0)
    return failErrno("mkdir", dest);
  auto built = build(dest);
  std::error_code ec;
  if (!built) fs::remove_all(dest, ec);
  return built;
}

}  // namespace

std::string TemplateDir(const TemplateKey& key) {
  if (!paths::IsSafeSegment(key.version)) return "";
  const std::string engineDir = paths::EnginePath(key.engine, key.version);
  if (!paths::StaysInside(paths::EnginesRoot(), engineDir)) return "";
  // An installed engine has no folder in the data root, and gets none: its templates go
  // to a folder of their own beside the unpacked versions.
  const std::string root = IsSystemVersion(key.version)
                               ? PathIn(PathIn(paths::EnginesRoot(), kTemplates),
                                        fmt::format("{}-{}", key.engine, key.version))
                               : PathIn(engineDir, kTemplates);
  return PathIn(root, folderName(key.settings));
}

base::Result<TreeSize> CopyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return failErrno("stat", from);
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("copy {}: not a folder", from));
  if (::mkdir(to.c_str(), 0700) != 0) return failErrno("mkdir", to);
  TreeSize size;
  TreeCopy copy;
  if (auto walked = copy.walk(from, to, size); !walked) return base::Fail(walked.error());
  if (auto copied = copy.finish(); !copied) return base::Fail(copied.error());
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return failErrno("chmod", to);
  return size;
}

base::Status InitializeFromTemplate(const TemplateKey& key, const std::string& dest,
                                    mode_t dataMode, const BuildDataFolder& build) {
  const std::string dir = TemplateDir(key);
  auto digest = serverDigest(key.serverExe);
  // Without a place or a digest no template can be trusted: the tools initialise as ever.
  if (dir.empty() || !digest) return buildInPlace(dest, dataMode, build);
  std::error_code ec;
  // A second round only after a copy that came short of the mark: that template is
  // discarded and built anew.
  for (int round = 0; round < 2; ++round) {
    auto source = ensureTemplate(key, dir, *digest, dataMode, build);
    if (!source) return base::Fail(source.error());
    if (source->kind == Source::kNoPlace) return buildInPlace(dest, dataMode, build);
    const std::string data = PathIn(source->dir, kData);
    if (source->kind == Source::kOwnBuild) {
      const bool moved = ::rename(data.c_str(), dest.c_str()) == 0;
      base::Status failed = base::Ok();
      if (!moved) failed = failErrno("rename", data);
      fs::remove_all(source->dir, ec);
      return failed;
    }
    auto copied = CopyTree(data, dest);
    if (copied && *copied == source->mark.size) return base::Ok();
    fs::remove_all(dest, ec);
    if (!copied) return base::Fail(base::Wrap(copied.error(), "copy template"));
    discard(dir);
  }
  return base::Fail(fmt::format("template {} does not copy whole", dir));
}

}  // namespace kelvarion::engines
