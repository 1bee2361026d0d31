// The project file, kelvarion.json: the instances a project needs.
//
//   {"instances": [{"name": "app-db", "engine": "postgresql", "version": "16.4", "port": 5433},
//                  {"name": "cache", "engine": "redis", "version": "latest"}]}
//
// (a bare array of the same entries is read too). "name", "engine" and "version" are
// required; "port" is optional (a suggested port when missing); "from" is optional: a
// snapshot archive (written by `kelvarion export`, relative to the project file's folder)
// whose data a new instance starts with; "primary": true marks the SQL instance whose
// DATABASE_URL `up` exports (else the first SQL one); "settings" is optional: an object of
// the instance's own settings (keys and values as `kelvarion config` takes them; the
// program's own keys such as "port" are refused), applied by `up` before each start. Any
// other key is an error.
// A project file may come with a cloned repository, so it is read as untrusted: only a
// regular file of at most kMaxProjectBytes, nesting bounded (base/json.h), and no name
// with a control character (a name ends up in the shell code `up` prints).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace kelvarion::cli {

inline constexpr size_t kMaxProjectBytes = 1 << 20;

struct ProjectEntry {
  std::string name;
  std::string engine;
  std::string version;
  int port = 0;      // 0: suggested
  std::string from;  // "": the engine's fresh data; else the archive's path as written
  bool primary = false;
  domain::Json settings = domain::Json::object();  // SetSettings's changes
};

// The entries of the file's text, checked for form only (keys, types, names given and
// unique). Errors name the file and the entry: `kelvarion.json: entry 2 ("cache"): …`.
[[nodiscard]] base::Result<std::vector<ProjectEntry>> ParseProject(const std::string& file,
                                                                   const std::string& text);

// Reads and parses the file. Never waits on the file: a folder, a pipe or a device is
// refused at once, and so is a file larger than kMaxProjectBytes.
[[nodiscard]] base::Result<std::vector<ProjectEntry>> ReadProject(const std::string& file);

}  // namespace kelvarion::cli
