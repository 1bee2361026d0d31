// Unpacking of zip and gzip-compressed tar archives with libarchive, one reader per format.
//
// sanitizePath keeps every entry name inside the unpack folder. No symbolic link exists
// in the folder while files are written (tar links are made afterwards, by placeLinks), so
// no entry can be carried elsewhere by a link; opens use O_NOFOLLOW all the same. The
// bytes and entries unpacked are counted against the archive's budget as they come.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/lazy_library.h"
#include "downloader/internal.h"
#include "paths/paths.h"

namespace kelvarion::downloader {
namespace fs = std::filesystem;
using base::Fail;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// libarchive, opened by the first unpacking (base/lazy_library.h): the functions called
// below are these stand-ins for the library's own.
base::LazyLibrary& libarchive() {
  static base::LazyLibrary lib("libarchive.so.13");
  return lib;
}
#define KELVARION_ARCHIVE(name) \
  constinit base::LazyFunction<decltype(::name)> name { libarchive, #name }
KELVARION_ARCHIVE(archive_read_new);
KELVARION_ARCHIVE(archive_read_support_format_zip_seekable);
KELVARION_ARCHIVE(archive_read_support_filter_gzip);
KELVARION_ARCHIVE(archive_read_support_format_tar);
KELVARION_ARCHIVE(archive_read_open_filename);
KELVARION_ARCHIVE(archive_read_next_header);
KELVARION_ARCHIVE(archive_read_data_block);
KELVARION_ARCHIVE(archive_read_free);
KELVARION_ARCHIVE(archive_error_string);
KELVARION_ARCHIVE(archive_entry_pathname);
KELVARION_ARCHIVE(archive_entry_pathname_utf8);
KELVARION_ARCHIVE(archive_entry_size_is_set);
KELVARION_ARCHIVE(archive_entry_size);
KELVARION_ARCHIVE(archive_entry_perm);
KELVARION_ARCHIVE(archive_entry_filetype);
KELVARION_ARCHIVE(archive_entry_symlink);
KELVARION_ARCHIVE(archive_entry_hardlink);
#undef KELVARION_ARCHIVE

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
  if (auto loaded = libarchive().Load(); !loaded) return Fail(loaded.error());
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

// The bytes and entries one archive may still unpack to.
class Budget {
 public:
  explicit Budget(const std::string& archive) {
    struct stat st {};
    const int64_t size = ::stat(archive.c_str(), &st) == 0 ? st.st_size : 0;
    bytes_ = std::min(kMaxUnpackedBytes, size * kMaxExpansion);
  }
  explicit Budget(const UnpackLimits& limits) : bytes_(limits.bytes), entries_(limits.entries) {}
  [[nodiscard]] Status TakeEntry() {
    return --entries_ < 0 ? Fail(std::string(kTooLarge)) : base::Ok();
  }
  // Accounts for a file reaching `extent` bytes, of which `counted` were accounted before.
  [[nodiscard]] Status Grow(int64_t counted, int64_t extent) {
    if (extent < 0 || extent - counted > bytes_) return Fail(std::string(kTooLarge));
    if (extent > counted) bytes_ -= extent - counted;
    return base::Ok();
  }

 private:
  int64_t bytes_ = 0;
  int64_t entries_ = kMaxEntries;
};

// Copies the current entry's data to `fd`, keeping holes of sparse entries; holes count
// against the budget like data, since the file's size is what the engine folder holds.
Status copyData(archive* a, archive_entry* entry, int fd, const std::string& path, Budget& budget) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int64_t pos = 0;
  for (;;) {
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Fail(archiveError(a));
    if (auto st = budget.Grow(pos, offset + static_cast<int64_t>(size)); !st) return st;
    if (offset != pos && ::lseek(fd, offset, SEEK_SET) < 0) {
      return Fail(fmt::format("seek {}: {}", path, base::ErrnoText(errno)));
    }
    if (auto st = writeAll(fd, {static_cast<const char*>(block), size}, path); !st) return st;
    pos = std::max(pos, offset + static_cast<int64_t>(size));
  }
  if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) <= pos) return base::Ok();
  if (auto st = budget.Grow(pos, archive_entry_size(entry)); !st) return st;
  if (::ftruncate(fd, archive_entry_size(entry)) != 0) {
    return Fail(fmt::format("truncate {}: {}", path, base::ErrnoText(errno)));
  }
  return base::Ok();
}

// Creates or truncates `target` with `perm` and fills it from `fill`.
template <typename Fill>
Status writeFile(const std::string& target, mode_t perm, Fill&& fill) {
  if (auto st = base::MkdirAll(fs::path(target).parent_path(), 0755); !st) return st;
  // A hard-linked file is replaced, never written through: the other name keeps its data.
  if (struct stat st{};
      ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    ::unlink(target.c_str());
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

// Links `target` to the regular file `source` (both inside the unpack folder, which holds
// no symbolic link yet); anything else is skipped, as is a place already taken.
void makeHardLink(const std::string& source, const std::string& target) {
  struct stat st {};
  if (source.empty() || ::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::lstat(target.c_str(), &st) == 0) return;
  if (!base::MkdirAll(fs::path(target).parent_path(), 0755)) return;
  (void)::link(source.c_str(), target.c_str());
}

}  // namespace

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
  if (*total > kMaxEntries) return Fail(std::string(kTooLarge));
  auto a = openArchive(archivePath, Format::kZip);
  if (!a) return Fail(a.error());
  Budget budget(archivePath);

  auto lastReport = Clock::now();
  for (int64_t n = 1;; ++n) {
    auto entry = nextEntry(a->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return base::Ok();
    if (auto st = budget.TakeEntry(); !st) return st;
    const std::string target = sanitizePath(folder, entryName(*entry));
    if (target.empty()) continue;
    if (archive_entry_filetype(*entry) == AE_IFDIR) {
      (void)base::MkdirAll(target, 0755);
      continue;
    }
    // A zip entry marked as a link still becomes a plain file holding the link text.
    const char* linkText = archive_entry_symlink(*entry);
    const bool isLink = archive_entry_filetype(*entry) == AE_IFLNK && linkText != nullptr;
    auto written = writeFile(target, permOf(*entry), [&](int fd) -> Status {
      if (!isLink) return copyData(a->get(), *entry, fd, target, budget);
      const std::string_view text(linkText);
      if (auto st = budget.Grow(0, static_cast<int64_t>(text.size())); !st) return st;
      return writeAll(fd, text, target);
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

base::Result<std::vector<PendingLink>> unpackTarGz(const std::string& archivePath,
                                                   const std::string& folder,
                                                   const Progress& progress,
                                                   const UnpackLimits* limits) {
  auto a = openArchive(archivePath, Format::kTarGz);
  if (!a) return Fail(a.error());
  Budget budget = limits != nullptr ? Budget(*limits) : Budget(archivePath);

  std::vector<PendingLink> links;
  auto lastReport = Clock::now();
  int64_t files = 0;
  for (;;) {
    auto entry = nextEntry(a->get());
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return links;
    if (auto st = budget.TakeEntry(); !st) return Fail(st.error());
    const std::string target = sanitizePath(folder, entryName(*entry));
    if (target.empty()) continue;
    if (const char* source = archive_entry_hardlink(*entry); source != nullptr) {
      makeHardLink(sanitizePath(folder, source), target);
      continue;
    }
    switch (archive_entry_filetype(*entry)) {
      case AE_IFREG: {
        auto written = writeFile(target, permOf(*entry), [&](int fd) {
          return copyData(a->get(), *entry, fd, target, budget);
        });
        if (!written) return Fail(written.error());
        ++files;
        if (progress && Clock::now() - lastReport >= kUnpackReportEvery) {
          report(progress, "extracting", files, 0, fmt::format("Extracting files ({})...", files),
                 100);
          lastReport = Clock::now();
        }
        break;
      }
      case AE_IFDIR:
        if (auto made = base::MkdirAll(target, 0755); !made) return Fail(made.error());
        break;
      case AE_IFLNK:
        if (const char* text = archive_entry_symlink(*entry); text != nullptr && *text != '\0') {
          links.push_back(
              {fs::path(target).lexically_relative(paths::Clean(folder)).string(), text});
        }
        break;
      default:
        break;
    }
  }
}

Status extractTarGz(const std::string& archivePath, const std::string& folder,
                    const Progress& progress) {
  auto links = unpackTarGz(archivePath, folder, progress);
  if (!links) return Fail(links.error());
  placeLinks(folder, *links);
  return base::Ok();
}

Status UnpackTarGz(const std::string& archive, const std::string& folder,
                   const UnpackLimits& limits, const Progress& progress) {
  auto links = unpackTarGz(archive, folder, progress, &limits);
  if (!links) return Fail(links.error());
  placeLinks(folder, *links);
  return base::Ok();
}

Status normalizeExtractedDir(const std::string& dir) {
  if (auto moved = flattenSingleTop(dir); !moved) return Fail(moved.error());
  return base::Ok();
}

base::Result<std::string> flattenSingleTop(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(fs::path(dir) / "bin", ec)) return std::string();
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
  if (folders.size() != 1) return std::string();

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
  return folders.front().filename().string();
}

}  // namespace kelvarion::downloader
