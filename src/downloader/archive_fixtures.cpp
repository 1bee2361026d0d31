/*
 * Builds test archives with libarchive. One writer routine serves both formats, zip or
 * gzip-compressed restricted pax tar. It writes each Entry's header, then the data of a regular
 * file. Every libarchive result goes through check, which turns a failure into std::runtime_error
 * carrying libarchive's own text. The unique_ptr deleters free the writer and each entry whether
 * or not something throws.
 */
#include "downloader/archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "base/files.h"

namespace kelvarion::downloader::fixtures {
namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

void check(archive* a, int rc, const char* what) {
  // Warnings pass. Only codes below ARCHIVE_WARN, that is ARCHIVE_FAILED and ARCHIVE_FATAL, throw.
  if (rc < ARCHIVE_WARN) {
    const char* text = archive_error_string(a);
    throw std::runtime_error(fmt::format("{}: {}", what, text ? text : "failed"));
  }
}

void write(const std::string& path, const std::vector<Entry>& entries, bool zip) {
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  if (zip) {
    check(a.get(), archive_write_set_format_zip(a.get()), "zip format");
  } else {
    // Restricted pax writes plain ustar headers unless an entry needs pax extensions, such as a
    // long name.
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "tar format");
    check(a.get(), archive_write_add_filter_gzip(a.get()), "gzip filter");
  }
  check(a.get(), archive_write_open_filename(a.get(), path.c_str()), "open");
  for (const Entry& in : entries) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), in.name.c_str());
    // This sets only the permission bits. The entry's type is set separately in the switch.
    archive_entry_set_perm(e.get(), static_cast<mode_t>(in.mode));
    switch (in.kind) {
      case Entry::Kind::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The size goes into the header before it is written, and exactly this many bytes follow.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(in.content.size()));
        break;
      case Entry::Kind::kDir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case Entry::Kind::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), in.content.c_str());
        break;
      case Entry::Kind::kHardlink:
        // A hard link is a regular-file entry whose hardlink field names its source, and no data
        // is written for it.
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), in.content.c_str());
        break;
    }
    check(a.get(), archive_write_header(a.get(), e.get()), "header");
    // Empty files and non-file kinds write no data. A negative byte count is reported through
    // check as fatal, so the message is libarchive's current error text.
    if (in.kind == Entry::Kind::kFile && !in.content.empty() &&
        archive_write_data(a.get(), in.content.data(), in.content.size()) < 0) {
      check(a.get(), ARCHIVE_FATAL, "data");
    }
  }
  // Close flushes the gzip stream or the zip directory. A failure there throws too, and the
  // deleter still frees the writer.
  check(a.get(), archive_write_close(a.get()), "close");
}

}  // namespace

void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  write(path, entries, true);
}
void WriteTarGz(const std::string& path, const std::vector<Entry>& entries) {
  write(path, entries, false);
}

std::string FileSHA256(const std::string& path) {
  // Turns the base::Result error into a throw, so tests can use the digest as a plain string.
  auto digest = base::FileSHA256(path);
  if (!digest) throw std::runtime_error(digest.error().message());
  return *digest;
}

}  // namespace kelvarion::downloader::fixtures
