// The project file, kelvarion.json: the instances a project needs.
//
//   {"instances": [{"name": "app-db", "engine": "postgresql", "version": "16.4", "port": 5433},
//                  {"name": "cache", "engine": "redis", "version": "latest"}]}
//
// (a bare array of the same entries is read too). "name", "engine" and "version" are
// required; "port" is optional (a suggested port when missing); "from" is optional: a
// snapshot archive (written by `kelvarion export`, relative to the project file's folder)
// whose data a new instance starts with. Any other key is an error.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kelvarion::cli {

struct ProjectEntry {
  std::string name;
  std::string engine;
  std::string version;
  int port = 0;      // 0: suggested
  std::string from;  // "": the engine's fresh data; else the archive's path as written
};

// The entries of the file's text, checked for form only (keys, types, names given and
// unique). Errors name the file and the entry: `kelvarion.json: entry 2 ("cache"): …`.
[[nodiscard]] base::Result<std::vector<ProjectEntry>> ParseProject(const std::string& file,
                                                                   const std::string& text);

}  // namespace kelvarion::cli
