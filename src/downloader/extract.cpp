// Unpacking of zip and gzip-compressed tar archives with libarchive, one reader per format.
//
// Every entry passes two gates before anything is written: sanitizePath keeps its name
// inside the unpack folder, and the folder it lands in must really lie inside the unpack
// folder once the links already unpacked are followed, so that a link entry can never
// carry a later entry elsewhere. Files are never written through an existing link.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "downloader/internal.h"
#include "paths/paths.h"

namespace kelvarion::downloader {
namespace fs = std::filesystem;
using base::Fail;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

base::Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "unreadable archive");
}

enum class Format { kZip, kTarGz };

base::Result<ArchivePtr> openArchive(const std::string& path, Format format) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("archive: out of memory");
  if (format == Format::kZip) {
    // The seekable reader walks the central directory, the zip's own table of contents.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), kBufferSize) != ARCHIVE_OK) {
    return Fail(archiveError(a.get()));
  }
  return a;
}

// Reads the next header; nullptr at the end of the archive.
base::Result<archive_entry*> nextEntry(archive* a) {
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc < ARCHIVE_WARN) return Fail(archiveError(a));
  return entry;
}

std::string entryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : "";
}

// Tells whether a path, with the links that already exist followed, lies inside the
// unpack folder. Answers are remembered until a link is made or removed, the only
// change that can move where a path leads.
class Confinement {
 public:
  static base::Result<Confinement> For(const std::string& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) return Fail(fmt::format("open {}: {}", folder, ec.message()));
    return Confinement(std::move(real));
  }

  bool Inside(const fs::path& path) {
    if (known_.contains(path.native())) return true;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path rel = real.lexically_relative(rootReal_);
    if (rel.empty() || *rel.begin() == "..") return false;
    known_.insert(path.native());
    return true;
  }
  void LinksChanged() { known_.clear(); }

 private:
  explicit Confinement(fs::path rootReal) : rootReal_(std::move(rootReal)) {}
  fs::path rootReal_;
  std::unordered_set<std::string> known_;
};

// Copies the current entry's data to `fd`, keeping holes of sparse entries.
Status copyData(archive* a, archive_entry* entry, int fd, const std::string& path) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int64_t pos = 0;
  for (;;) {
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(archiveError(a));
    if (offset != pos && ::lseek(fd, offset, SEEK_SET) < 0) {
      return Fail(fmt::format("seek {}: {}", path, base::ErrnoText(errno)));
    }
    if (auto st = writeAll(fd, {static_cast<const char*>(block), size}, path); !st) return st;
    pos = offset + static_cast<int64_t>(size);
  }
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > pos &&
      ::ftruncate(fd, archive_entry_size(entry)) != 0) {
    return Fail(fmt::format("truncate {}: {}", path, base::ErrnoText(errno)));
  }
  return base::Ok();
}

// Creates or truncates `target` with `perm` and fills it from `fill`.
template <typename Fill>
Status writeFile(Confinement& box, const std::string& target, mode_t perm, Fill&& fill) {
  if (auto st = makeDirs(fs::path(target).parent_path()); !st) return st;
  // Replacing an existing link (rather than writing through it) keeps the data here.
  if (struct stat st{}; ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::unlink(target.c_str());
    box.LinksChanged();
  }
  auto fd = openFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm);
  if (!fd) return Fail(fd.error());
  if (auto st = fill(fd->get()); !st) return st;
  if (!fd->close()) return Fail(fmt::format("close {}: {}", target, base::ErrnoText(errno)));
  return base::Ok();
}

// Only the read, write and execute bits are kept; set-id and sticky bits never come along.
mode_t permOf(archive_entry* entry) { return archive_entry_perm(entry) & 0777; }

base::Result<int64_t> countZipEntries(const std::string& path) {
  auto a = openArchive(path, Format::kZip);
  if (!a) return Fail(a.error());
  int64_t n = 0;
  for (;;) {
    auto entry = nextEntry(a->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return n;
    ++n;
  }
}

// Makes the link `target` -> `text`, or, where links cannot be made, a copy of the file it
// points to. Links that resolve outside the unpack folder are skipped.
void makeLink(const std::string& folder, Confinement& box, const std::string& target,
              const std::string& text) {
  std::error_code ec;
  fs::remove(target, ec);
  box.LinksChanged();
  const std::string parent = fs::path(target).parent_path().string();
  const std::string resolved =
      text.starts_with('/') ? paths::Clean(text) : paths::Join({parent, text});
  const fs::path rel = fs::path(resolved).lexically_relative(folder);
  if (rel.empty() || *rel.begin() == "..") return;
  if (!box.Inside(resolved)) return;
  if (!makeDirs(parent)) return;
  if (::symlink(text.c_str(), target.c_str()) == 0) {
    box.LinksChanged();
    return;
  }
  auto in = openFile(resolved, O_RDONLY);
  if (!in) return;
  (void)writeFile(box, target, 0755, [&](int out) -> Status {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (ssize_t n; (n = ::read(in->get(), buffer.get(), kBufferSize)) > 0;) {
      if (auto st = writeAll(out, {buffer.get(), static_cast<size_t>(n)}, target); !st) return st;
    }
    return base::Ok();
  });
}

}  // namespace

Status makeDirs(const std::string& path) {
  struct stat st {};
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return base::Ok();
  const std::string parent = fs::path(path).parent_path().string();
  if (parent != path) {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0755) == 0) return base::Ok();
  const int err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
  return Fail(fmt::format("mkdir {}: {}", path, base::ErrnoText(err == EEXIST ? ENOTDIR : err)));
}

std::string sanitizePath(const std::string& folder, const std::string& name) {
  // Cleaning "/" + name resolves ".." against a root it cannot climb above.
  const std::string joined = paths::Join({folder, paths::Clean("/" + name)});
  const fs::path rel = fs::path(joined).lexically_relative(paths::Clean(folder));
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return "";
  return joined;
}

Status extractZip(const std::string& archivePath, const std::string& folder,
                  const Progress& progress) {
  const auto total = countZipEntries(archivePath);
  if (!total) return Fail(total.error());
  auto a = openArchive(archivePath, Format::kZip);
  if (!a) return Fail(a.error());
  auto box = Confinement::For(folder);
  if (!box) return Fail(box.error());

  auto lastReport = Clock::now();
  for (int64_t n = 1;; ++n) {
    auto entry = nextEntry(a->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return base::Ok();
    const std::string target = sanitizePath(folder, entryName(*entry));
    if (target.empty()) continue;
    if (archive_entry_filetype(*entry) == AE_IFDIR) {
      if (box->Inside(target)) (void)makeDirs(target);
      continue;
    }
    if (!box->Inside(fs::path(target).parent_path())) continue;
    // A zip entry marked as a link still becomes a plain file holding the link text.
    const char* linkText = archive_entry_symlink(*entry);
    const bool isLink = archive_entry_filetype(*entry) == AE_IFLNK && linkText != nullptr;
    auto written = writeFile(*box, target, permOf(*entry), [&](int fd) {
      return isLink ? writeAll(fd, linkText, target) : copyData(a->get(), *entry, fd, target);
    });
    if (!written) return written;
    if (progress && (Clock::now() - lastReport >= kUnpackReportEvery || n == *total)) {
      report(progress, "extracting", n, *total,
             fmt::format("Extracting files ({}/{})...", n, *total),
             static_cast<double>(n) / static_cast<double>(*total) * 100);
      lastReport = Clock::now();
    }
  }
}

Status extractTarGz(const std::string& archivePath, const std::string& folder,
                    const Progress& progress) {
  auto a = openArchive(archivePath, Format::kTarGz);
  if (!a) return Fail(a.error());
  auto box = Confinement::For(folder);
  if (!box) return Fail(box.error());

  auto lastReport = Clock::now();
  int64_t files = 0;
  for (;;) {
    auto entry = nextEntry(a->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return base::Ok();
    const std::string target = sanitizePath(folder, entryName(*entry));
    // Hard links are skipped like devices and pipes.
    if (target.empty() || archive_entry_hardlink(*entry) != nullptr) continue;
    switch (archive_entry_filetype(*entry)) {
      case AE_IFREG: {
        if (!box->Inside(fs::path(target).parent_path())) continue;
        auto written = writeFile(*box, target, permOf(*entry),
                                 [&](int fd) { return copyData(a->get(), *entry, fd, target); });
        if (!written) return written;
        ++files;
        if (progress && Clock::now() - lastReport >= kUnpackReportEvery) {
          report(progress, "extracting", files, 0, fmt::format("Extracting files ({})...", files),
                 100);
          lastReport = Clock::now();
        }
        break;
      }
      case AE_IFDIR:
        if (!box->Inside(target)) continue;
        if (auto made = makeDirs(target); !made) return made;
        break;
      case AE_IFLNK:
        if (const char* text = archive_entry_symlink(*entry); text != nullptr) {
          makeLink(folder, *box, target, text);
        }
        break;
      default:
        break;
    }
  }
}

Status normalizeExtractedDir(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(fs::path(dir) / "bin", ec)) return base::Ok();
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fmt::format("open {}: {}", dir, ec.message()));
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec) && !name.starts_with('.') &&
        name != "__MACOSX") {
      folders.push_back(it->path());
    }
  }
  if (ec) return Fail(fmt::format("read {}: {}", dir, ec.message()));
  if (folders.size() != 1) return base::Ok();

  // Out of the way first, so an entry named like the folder itself can move up too.
  const fs::path top = fs::path(dir) / ".kelvarion-flatten";
  fs::rename(folders.front(), top, ec);
  if (ec) return Fail(fmt::format("rename {}: {}", folders.front().string(), ec.message()));
  std::vector<fs::path> entries;
  for (fs::directory_iterator sub(top, ec); !ec && sub != fs::directory_iterator();
       sub.increment(ec)) {
    entries.push_back(sub->path());
  }
  for (const fs::path& entry : entries) {
    std::error_code moveEc;
    fs::rename(entry, fs::path(dir) / entry.filename(), moveEc);
  }
  fs::remove_all(top, ec);
  return base::Ok();
}

}  // namespace kelvarion::downloader
