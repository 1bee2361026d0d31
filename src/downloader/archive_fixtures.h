// Real zip and tar.gz archives written for the tests, with entry names, kinds and
// permission bits exactly as given (names are not cleaned: hostile names stay hostile).
#pragma once

#include <string>
#include <vector>

namespace kelvarion::downloader::fixtures {

struct Entry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // file data, the link text of a symbolic link, or a hard link's source
  Kind kind = Kind::kFile;
  int mode = 0644;
};

inline Entry File(std::string name, std::string content, int mode = 0644) {
  return {std::move(name), std::move(content), Entry::Kind::kFile, mode};
}
inline Entry Dir(std::string name) { return {std::move(name), "", Entry::Kind::kDir, 0755}; }
inline Entry Symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), Entry::Kind::kSymlink, 0777};
}

// Tar only: another name for the entry `source` of the same archive.
inline Entry Hardlink(std::string name, std::string source) {
  return {std::move(name), std::move(source), Entry::Kind::kHardlink, 0644};
}

// Both throw std::runtime_error when the archive cannot be written.
void WriteZip(const std::string& path, const std::vector<Entry>& entries);
void WriteTarGz(const std::string& path, const std::vector<Entry>& entries);

// The lower-case hex SHA-256 digest of a file's content.
std::string FileSHA256(const std::string& path);

}  // namespace kelvarion::downloader::fixtures
