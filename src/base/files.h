// Small file and environment helpers shared by every package: the one file digest, the one
// recursive mkdir and the one loop that writes a whole buffer to a descriptor live here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvarion::base {

// The whole content of a file. A missing file is a not-found error.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// The lower-case hex SHA-256 digest of the file's content, read in pieces (a large
// archive never sits in memory). Fails with "open <path>: <reason>" or
// "read <path>: <reason>".
[[nodiscard]] Result<std::string> FileSHA256(const std::string& path);

// Creates the folder `path` and its missing parents with permission bits `mode` (less the
// umask). An existing folder, or an empty path, is no failure; something else in the way
// fails as "mkdir <path>: Not a directory", any other failure as "mkdir <path>: <reason>",
// naming the element that could not be made.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`: after a write cut short (a full pipe, a signal once some
// bytes went) it goes on with the rest, and a write interrupted before any byte went is made
// again. Fails with the reason of the first write that fails ("Broken pipe"), for the caller
// to wrap with what it was writing; what went before the failure stays written.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

// The value of an environment variable, or "" when it is unset.
[[nodiscard]] std::string Getenv(const char* name);

// The text of an errno value ("No such file or directory").
[[nodiscard]] std::string ErrnoText(int err);

}  // namespace kelvarion::base
