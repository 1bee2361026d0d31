/*
 * Wraps POSIX calls and OpenSSL's digest in Result and Status values whose failure text reads
 * "<verb> <path>: <reason>", with ErrnoText giving the reason. FileSHA256 streams the file through
 * a SHA-256 context in fixed pieces. MkdirAll recurses to the topmost missing parent before making
 * each level. WriteAll loops until the buffer is drained.
 */
#include "base/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/fd.h"

namespace kelvarion::base {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved before formatting, which may change it; only ENOENT turns into a not-found
    // error.
    const int err = errno;
    const std::string text = fmt::format("open {}: {}", path.string(), ErrnoText(err));
    return Fail(err == ENOENT ? Error::NotFound(text) : Error(text));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: I/O error", path.string()));
  return content.str();
}

Result<std::string> FileSHA256(const std::string& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot start the digest");
  }
  // With 256 KiB per read, a 600 KiB file takes three reads, and then the zero-length read that
  // ends the loop.
  constexpr size_t kPiece = 256 * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.get(), kPiece);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read {}: {}", path, ErrnoText(errno)));
    }
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  std::string hex;
  // SHA-256 fills 32 of the digest's bytes, so the result has 64 hex characters.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return Ok();
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // The recursion stops when parent_path gives back the path itself ("/"), or gives an empty
  // string, which the first check accepts.
  if (parent != path) {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) == 0) return Ok();
  const int err = errno;
  // Another thread or process may have made it in the meantime.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  // EEXIST on a path that is not a folder is reported as ENOTDIR. For "f/sub" with f a file, the
  // recursive call on "f" fails first, so the message names "f".
  return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(err == EEXIST ? ENOTDIR : err)));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    // Only a zero-length write may write nothing; anything else would loop for ever.
    if (n == 0) return Fail("write made no progress");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string ErrnoText(int err) {
  char buf[256];
  // The text strerror_r gives is copied into the returned string while buf still exists.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace kelvarion::base
