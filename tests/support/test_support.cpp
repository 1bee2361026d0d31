/*
 * Implements the shared test helpers. EnvGuard saves each variable's earlier value the first time
 * it is set and puts every saved one back on destruction. TempDir makes a unique folder with
 * mkdtemp and removes the whole tree on destruction. The two free functions write a file and hash
 * bytes with OpenSSL.
 */
#include "support/test_support.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kelvarion::testing {
namespace fs = std::filesystem;

void EnvGuard::Set(const char* name, const char* value) {
  // Only the first Set of a name saves a value, so several Sets still restore the value from
  // before the guard. A variable that was absent is saved as nullopt and unset again on restore.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvGuard::~EnvGuard() {
  for (auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TempDir::TempDir() {
  // mkdtemp overwrites the trailing XXXXXX in place, which is why it gets the string's mutable
  // buffer; a failure throws.
  std::string pattern = (fs::temp_directory_path() / "kelvarion-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Symlinked folders are skipped so no permissions outside the temporary folder change; any
    // error ends the walk quietly.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // Errors go into ec and are dropped, so the destructor never throws.
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  // Each byte becomes two lower-case hex digits, e.g. 0x0a gives "0a", so a SHA-256 digest gives
  // 64 characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace kelvarion::testing
