// The portable form of a snapshot: one gzip-compressed tar file holding "snapshot.json"
// (first, so that it is read without unpacking the rest) and the data folder as "data/".
// Internal to package manager; unpacking goes through the downloader's confined extraction.
//
// snapshot.json: {"format": 1, "engine": "postgresql", "version": "16.4", "label": "...",
// "created_at": RFC 3339, "size_bytes": N, "entries": N, "data_mode": "0700"}.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "domain/domain.h"

namespace kelvarion::manager::archive {

inline constexpr const char* kMetaName = "snapshot.json";
inline constexpr const char* kDataName = "data";

struct Meta {
  domain::EngineType engine;
  std::string version;
  std::string label;
  base::Time createdAt;
  int64_t sizeBytes = 0;  // the bytes of the data folder's files
  int64_t entries = 0;    // its folders, files and links
  mode_t dataMode = 0700;
};

// Writes `dataDir` with `meta` (its size and entries counted anew) to `file` (absent),
// through "<file>.part", which takes the name once complete. Reports bytes written of the
// data's bytes. Fails on a file, folder or link that cannot be read, or a file that exists.
[[nodiscard]] base::Status Write(const std::string& dataDir, Meta meta, const std::string& file,
                                 const std::function<void(int64_t done, int64_t total)>& progress);

// Reads the first entry of `file`; fails with "<file> is not a snapshot archive (<why>)".
[[nodiscard]] base::Result<Meta> ReadMeta(const std::string& file);

}  // namespace kelvarion::manager::archive
