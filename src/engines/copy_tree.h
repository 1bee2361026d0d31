// Copies of whole folder trees: an engine version's template into a new instance, an
// instance's data folder into a snapshot and back.
//
// A file becomes a shared-extent copy where the file system offers one (FICLONE: btrfs,
// XFS), so that a copy of any size takes moments; else the kernel copies it
// (copy_file_range), else a plain read and write does. Files are copied by up to four
// threads at once: a data folder holds thousands of small files, and making each costs
// more than its bytes do.
//
// Stateless; callable from any thread. The progress callback is called from the copying
// threads, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace kelvarion::engines {

// What a folder tree holds: its entries (folders, files, links; the top folder not counted)
// and the bytes of its files.
struct TreeSize {
  int64_t entries = 0;
  int64_t bytes = 0;
  bool operator==(const TreeSize&) const = default;
};

// Receives the bytes copied so far and the bytes to copy in all; at most every 100 ms and
// once at the end.
using CopyProgress = std::function<void(int64_t done, int64_t total)>;

// Copies the tree `from` into `to` (absent; its parent present): folders, files and links
// with their permission bits. Fails on the first error, leaving what was copied; other file
// types (sockets, pipes) are an error. An entry that vanishes while the tree is read (a
// running server's temporary file) is left out.
[[nodiscard]] base::Result<TreeSize> CopyTree(const std::string& from, const std::string& to,
                                              const CopyProgress& progress = {});

// Walks the folder `dir` and adds up what it holds.
[[nodiscard]] base::Result<TreeSize> MeasureTree(const std::string& dir);

}  // namespace kelvarion::engines
