#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelvarion::base {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    const std::string text = fmt::format("open {}: {}", path.string(), ErrnoText(err));
    return Fail(err == ENOENT ? Error::NotFound(text) : Error(text));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: I/O error", path.string()));
  return content.str();
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string ErrnoText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace kelvarion::base
