// Small file and environment helpers shared by every package.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvarion::base {

// The whole content of a file. A missing file is a not-found error.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// The SHA-256 digest of a file's content, as 64 lower-case hex characters. Fails with
// "open <path>: <reason>" or "read <path>: <reason>".
[[nodiscard]] Result<std::string> FileSHA256(const std::string& path);

// The value of an environment variable, or "" when it is unset.
[[nodiscard]] std::string Getenv(const char* name);

// The text of an errno value ("No such file or directory").
[[nodiscard]] std::string ErrnoText(int err);

}  // namespace kelvarion::base
