#include "manager/snapshot_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"
#include "paths/paths.h"

namespace kelvarion::manager::archive {
namespace {

namespace fs = std::filesystem;
using base::Fail;

// Written as "format" in snapshot.json; ReadMeta refuses an archive carrying any other value.
constexpr int kFormat = 1;
// Largest snapshot.json ReadMeta will allocate and read; a bigger first entry marks the file as
// not a snapshot archive.
constexpr size_t kMaxMeta = 64 * 1024;
// 1 MiB: the buffer for copying file contents, and the block size libarchive reads with.
constexpr size_t kBlock = 1 << 20;

// Deleters that let std::unique_ptr free libarchive objects on every early return.
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// `what` is usually a path or entry name; libarchive may have no message, so a fixed text stands
// in.
base::Error archiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return base::Error(fmt::format("{}: {}", what, text != nullptr ? text : "archive failure"));
}

// data_mode keeps only permission bits as four octal digits, so a folder mode of 040700 becomes
// "0700".
domain::Json metaJson(const Meta& m) {
  return domain::Json{
      {"format", kFormat},
      {"engine", m.engine},
      {"version", m.version},
      {"label", m.label},
      {"created_at", base::FormatRFC3339(m.createdAt)},
      {"size_bytes", m.sizeBytes},
      {"entries", m.entries},
      {"data_mode", fmt::format("{:04o}", m.dataMode & 0777)},
  };
}

// Wraps an open archive. done_ sums file-content bytes across all file() calls and is reported
// against total_, the byte count Write measured beforehand; snapshot.json's bytes are not counted.
class Writer {
 public:
  Writer(struct archive* a, std::function<void(int64_t, int64_t)> progress, int64_t total)
      : a_(a), progress_(std::move(progress)), total_(total) {}

  // Only regular files announce a size; folders and links get 0, so libarchive expects no data
  // after their headers. Masking with 0777 drops setuid, setgid and sticky bits.
  base::Status header(const std::string& name, mode_t type, mode_t perm, int64_t size,
                      const std::string& linkTarget = "") {
    EntryPtr e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), perm & 0777);
    archive_entry_set_size(e.get(), type == AE_IFREG ? size : 0);
    if (type == AE_IFLNK) archive_entry_set_symlink(e.get(), linkTarget.c_str());
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail(archiveError(a_, name));
    return base::Ok();
  }

  base::Status data(std::string_view bytes, const std::string& name) {
    // libarchive returns the bytes it accepted; anything short of the whole buffer is treated as a
    // failure.
    if (archive_write_data(a_, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
      return Fail(archiveError(a_, name));
    return base::Ok();
  }

  // One file's content, as many bytes as its header announced.
  base::Status file(const std::string& path, const std::string& name, int64_t size) {
    // O_NOFOLLOW makes the open fail if the path became a symlink after addTree's lstat, instead
    // of following it.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
    std::vector<char> buf(kBlock);
    int64_t left = size;
    while (left > 0) {
      // Never reads past the size the header announced, so a file that grew since lstat is cut at
      // that size; a 3 MiB file takes three 1 MiB reads.
      const ssize_t n = ::read(fd.get(), buf.data(), std::min<size_t>(buf.size(), size_t(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fmt::format("read {}: {}", path, base::ErrnoText(errno)));
      // A file that shrank cannot supply the bytes its header promised, and the archive would be
      // malformed, so the export stops.
      if (n == 0) return Fail(fmt::format("read {}: the file shrank while it was read", path));
      if (auto st = data({buf.data(), size_t(n)}, name); !st) return st;
      left -= n;
      done_ += n;
      if (progress_) progress_(done_, total_);
    }
    return base::Ok();
  }

 private:
  struct archive* a_;
  std::function<void(int64_t, int64_t)> progress_;
  int64_t total_;
  int64_t done_ = 0;
};

// Adds the folder `dir` below the archive name `name`, depth first.
base::Status addTree(Writer& w, const std::string& dir, const std::string& name, Meta& meta) {
  // The folder is listed completely before any recursion, so one error check covers the whole
  // listing.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return Fail(fmt::format("read folder {}: {}", dir, ec.message()));
  for (const fs::directory_entry& entry : entries) {
    const std::string path = entry.path().string();
    const std::string inside = name + "/" + entry.path().filename().string();
    struct stat st {};
    // lstat, not stat, so a link is recorded as a link rather than followed.
    if (::lstat(path.c_str(), &st) != 0)
      return Fail(fmt::format("stat {}: {}", path, base::ErrnoText(errno)));
    // Counted before the type is known; Write compares the final total with its own earlier count.
    ++meta.entries;
    if (S_ISDIR(st.st_mode)) {
      if (auto h = w.header(inside, AE_IFDIR, st.st_mode, 0); !h) return h;
      if (auto sub = addTree(w, path, inside, meta); !sub) return sub;
    } else if (S_ISREG(st.st_mode)) {
      if (auto h = w.header(inside, AE_IFREG, st.st_mode, st.st_size); !h) return h;
      if (auto f = w.file(path, inside, st.st_size); !f) return f;
    } else if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(path, ec);
      if (ec) return Fail(fmt::format("read link {}: {}", path, ec.message()));
      if (auto h = w.header(inside, AE_IFLNK, 0777, 0, target.string()); !h) return h;
    } else {
      // Sockets, FIFOs and device files cannot be exported.
      return Fail(fmt::format("export {}: not a file, folder or link", path));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status Write(const std::string& dataDir, Meta meta, const std::string& file,
                   const std::function<void(int64_t done, int64_t total)>& progress) {
  struct stat st {};
  // stat follows links, so dataDir may itself be a link to a folder.
  if (::stat(dataDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(fmt::format("{} is not a folder", base::Quote(dataDir)));
  // lstat, so even a dangling link at `file` counts as an existing file.
  if (::lstat(file.c_str(), &st) == 0)
    return Fail(fmt::format("{} exists already; give the name of a new file", base::Quote(file)));
  // The entries and bytes are known before the first one is written: snapshot.json comes
  // first and records them.
  std::error_code ec;
  meta.sizeBytes = 0;
  meta.entries = 0;
  // Every entry counts, but bytes only for regular files; is_regular_file follows links, hence the
  // separate symlink check.
  for (fs::recursive_directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    ++meta.entries;
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      meta.sizeBytes += int64_t(it->file_size(ec));
  }
  if (ec) return Fail(fmt::format("read folder {}: {}", dataDir, ec.message()));
  struct stat dataSt {};
  (void)::stat(dataDir.c_str(), &dataSt);
  meta.dataMode = dataSt.st_mode & 0777;

  // A failed or interrupted export leaves only the .part file, never a half-written `file`.
  const std::string part = file + ".part";
  std::unique_ptr<struct archive, WriteFree> a(archive_write_new());
  if (!a) return Fail("archive: out of memory");
  archive_write_add_filter_gzip(a.get());
  // Speed over size: data folders are large, and mostly pages that compress well anyway.
  (void)archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  // pax_restricted writes plain ustar headers and adds pax extensions only where a name or value
  // needs them.
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), part.c_str()) != ARCHIVE_OK)
    return Fail(archiveError(a.get(), part));
  // The writer is freed before the partial file is removed, so libarchive no longer holds it open.
  const auto failed = [&](const base::Error& e) {
    a.reset();
    fs::remove(part, ec);
    return Fail(e);
  };
  Writer w(a.get(), progress, meta.sizeBytes);
  const std::string json = metaJson(meta).dump(2) + "\n";
  // Kept because meta.entries is reset for addTree's recount; the data folder's own entry is
  // counted by neither pass.
  const int64_t count = meta.entries;
  if (auto h = w.header(kMetaName, AE_IFREG, 0644, int64_t(json.size())); !h)
    return failed(h.error());
  if (auto d = w.data(json, kMetaName); !d) return failed(d.error());
  if (auto h = w.header(kDataName, AE_IFDIR, meta.dataMode, 0); !h) return failed(h.error());
  meta.entries = 0;
  if (auto tree = addTree(w, dataDir, kDataName, meta); !tree) return failed(tree.error());
  // Equal counts are the only check that the folder did not change between the two passes.
  if (meta.entries != count)
    return failed(base::Error(fmt::format("{} changed while it was exported", dataDir)));
  // Closing writes the last tar blocks and the gzip trailer, and its failure must stop the rename.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failed(archiveError(a.get(), part));
  a.reset();
  // The final name appears only once the archive is complete.
  fs::rename(part, file, ec);
  if (ec) return failed(base::Error(fmt::format("rename {}: {}", part, ec.message())));
  return base::Ok();
}

base::Result<Meta> ReadMeta(const std::string& file) {
  const auto notOne = [&](std::string_view why) {
    return Fail(fmt::format("{} is not a snapshot archive ({})", base::Quote(file), why));
  };
  std::unique_ptr<struct archive, ReadFree> a(archive_read_new());
  if (!a) return Fail("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // archive_error_string may return null, hence the fallback.
  if (archive_read_open_filename(a.get(), file.c_str(), kBlock) != ARCHIVE_OK)
    return notOne(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable");
  archive_entry* entry = nullptr;
  // Only the first header is read; the rest of the archive is never touched here.
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return notOne("no entries");
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || std::string_view(name) != kMetaName ||
      archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) < 0 ||
      archive_entry_size(entry) > int64_t(kMaxMeta)) {
    return notOne(fmt::format("its first entry is not {}", kMetaName));
  }
  std::string text(size_t(archive_entry_size(entry)), '\0');
  if (archive_read_data(a.get(), text.data(), text.size()) != la_ssize_t(text.size()))
    return notOne(fmt::format("{} cannot be read", kMetaName));
  // Parsing without exceptions yields a discarded value on bad JSON, which is_object rejects.
  const domain::Json j = domain::Json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("format", 0) != kFormat) return notOne("unknown format");
  Meta m;
  // at() throws on a missing field, get() on a wrong type and stoul on a non-numeric mode; all
  // become one "lacks a field" error.
  try {
    m.engine = j.at("engine").get<std::string>();
    m.version = j.at("version").get<std::string>();
    m.label = j.value("label", "");
    m.sizeBytes = j.at("size_bytes").get<int64_t>();
    m.entries = j.at("entries").get<int64_t>();
    // Parsed as octal, so "0750" becomes 0750.
    m.dataMode = static_cast<mode_t>(std::stoul(j.at("data_mode").get<std::string>(), nullptr, 8));
    auto created = base::ParseRFC3339(j.value("created_at", ""));
    // A missing or malformed created_at gives the zero time instead of failing the read.
    m.createdAt = created ? *created : base::Time::Zero();
  } catch (const std::exception&) {
    return notOne(fmt::format("{} lacks a field", kMetaName));
  }
  // Engine and version must each be a single safe path segment.
  if (!paths::IsSafeSegment(m.engine) || !paths::IsSafeSegment(m.version) || m.sizeBytes < 0 ||
      m.entries < 0) {
    return notOne(fmt::format("{} holds values out of range", kMetaName));
  }
  // Only the owner's and the group's reading and searching are carried over.
  m.dataMode = (m.dataMode & 0750) | 0700;
  return m;
}

}  // namespace kelvarion::manager::archive
